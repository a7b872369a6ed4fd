/*
 * Turns the program's arguments into a ParseResult, which holds either filled options or the
 * reason they were refused. There are two forms: ParseCommandLine reads "--" options with IN and
 * OUT, and ParseFilterInvocation reads a print server's fixed arguments plus "watermark-" job
 * options. Both look names up in one option table and pass watermark values to
 * ApplyWatermarkOption, so ranges and spellings agree between the forms. Helpers return an empty
 * string for success and the reason otherwise; the callers put the option's name in front. Checks
 * on combinations of options run after every option has been read, so the order of options does
 * not matter to them.
 */
#include "tools/xps-watermark/CliOptions.h"

#include "platform/com/Hex.h"
#include "platform/com/Utf.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace xpswm::cli {

// Tells whether anything was asked of the watermark. A fit of "none" is stored as a set value of 0
// and still counts, and so does off. ParseCommandLine relies on this to refuse --remove with
// watermark options and to see whether --print-job-ticket has something to print.
bool WatermarkRequest::Any() const
{
    return text || font || size || style || color || density || transparency || angle || positionX || positionY ||
           frame || layer || anchor || margin || fit || tile || firstPageOnly || fields || off;
}

namespace {

// Lowercases byte by byte, for comparing against lower-case literals; error messages keep the
// value as it was typed.
std::string Lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of 0x80 and up would be where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Names are stored in lower case because ParseColor lowercases the value before it compares.
struct NamedColor {
    const char* name;
    Rgb rgb;
};
// The array size must match the number of rows. With too few rows the rest would be filled with
// null names, and comparing a string with a null name is undefined. The same holds for the option
// table below.
constexpr std::array<NamedColor, 17> kColors{{
    {"black", {0, 0, 0}},
    {"white", {255, 255, 255}},
    {"gray", {128, 128, 128}},
    {"grey", {128, 128, 128}},
    {"silver", {192, 192, 192}},
    {"red", {255, 0, 0}},
    {"maroon", {128, 0, 0}},
    {"yellow", {255, 255, 0}},
    {"olive", {128, 128, 0}},
    {"lime", {0, 255, 0}},
    {"green", {0, 128, 0}},
    {"aqua", {0, 255, 255}},
    {"teal", {0, 128, 128}},
    {"blue", {0, 0, 255}},
    {"navy", {0, 0, 128}},
    {"fuchsia", {255, 0, 255}},
    {"purple", {128, 0, 128}},
}};

// Option names without the leading "--"; also the job option names of the
// filter form after "watermark-".
enum class Opt {
    Text,
    Font,
    Size,
    Style,
    Color,
    Density,
    Transparency,
    Angle,
    Position,
    Frame,
    Layer,
    Anchor,
    Margin,
    Fit,
    Tile,
    FirstPageOnly,
    Fields,
    User,
    Title,
    DefaultTicket,
    JobTicket,
    PrintDefaultTicket,
    PrintJobTicket,
    Quiet,
    Verbose,
    Help,
    Remove,
    Pages,
    Explain,
    Threads,
};

// One row serves both forms. takesValue decides whether the command line consumes a value; an
// option without one is a switch there, but as a job option it may still carry yes or no.
struct OptSpec {
    const char* name;
    Opt opt;
    bool takesValue;
    bool watermark; // allowed as a job option of the filter form
};

// A new row also needs an Opt value and a case that handles it: in ParseCommandLine if it is not a
// watermark setting, otherwise in ApplyWatermarkOption, where a value without a case is refused.
// If the last flag is true, ParseFilterInvocation must handle it too.
constexpr std::array<OptSpec, 30> kOptions{{
    {"text", Opt::Text, true, true},
    {"font", Opt::Font, true, true},
    {"size", Opt::Size, true, true},
    {"style", Opt::Style, true, true},
    {"color", Opt::Color, true, true},
    {"density", Opt::Density, true, true},
    {"transparency", Opt::Transparency, true, true},
    {"angle", Opt::Angle, true, true},
    {"position", Opt::Position, true, true},
    {"frame", Opt::Frame, true, true},
    {"layer", Opt::Layer, true, true},
    {"anchor", Opt::Anchor, true, true},
    {"margin", Opt::Margin, true, true},
    {"fit", Opt::Fit, true, true},
    {"tile", Opt::Tile, false, true},
    {"first-page-only", Opt::FirstPageOnly, false, true},
    {"fields", Opt::Fields, false, true},
    // The filter form has them from its arguments.
    {"user", Opt::User, true, false},
    {"title", Opt::Title, true, false},
    {"default-ticket", Opt::DefaultTicket, true, false},
    {"job-ticket", Opt::JobTicket, true, false},
    {"print-default-ticket", Opt::PrintDefaultTicket, false, false},
    {"print-job-ticket", Opt::PrintJobTicket, false, false},
    {"quiet", Opt::Quiet, false, false},
    {"verbose", Opt::Verbose, false, false},
    {"help", Opt::Help, false, false},
    {"remove", Opt::Remove, false, false},
    {"pages", Opt::Pages, true, true},
    {"explain", Opt::Explain, false, false},
    // Not a watermark setting, but a job option of the filter form too.
    {"threads", Opt::Threads, true, true},
}};

// Worker threads of the job: 1..256.
std::string ParseThreads(std::string_view value, unsigned& out)
{
    // The value is parsed into a signed int first because ParseInteger writes an int. The lower
    // limit of 1 makes the later cast to unsigned exact, and out keeps its old value when the text
    // is refused.
    int n = 0;
    std::string why = ParseInteger(value, 1, 256, n);
    if (why.empty())
        out = static_cast<unsigned>(n);
    return why;
}

// Finds an exact, case-sensitive match, so neither "Text" nor an abbreviation such as "transp" is
// found. Returns null for an unknown name, which both callers turn into an error.
const OptSpec* FindOption(std::string_view name)
{
    for (const OptSpec& spec : kOptions)
        if (name == spec.name)
            return &spec;
    return nullptr;
}

// A line is shaped as one run, whose cluster map counts its glyphs in 16
// bits: a longer line would leave every page without its watermark.
std::string CheckLineLengths(std::string_view text)
{
    constexpr std::size_t kMost = 0xFFFF;
    // Lines are counted from 1 for the message. A text that ends in a line feed gets one last
    // empty line: start then equals the size, which substr still accepts.
    for (std::size_t start = 0, number = 1;; ++number) {
        const std::size_t end = text.find('\n', start);
        // For the last line end is npos, and passing that as the length takes everything up to the
        // end of the text.
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        // The text is well-formed UTF-8 by now: a character is a byte that
        // continues none.
        const auto characters = static_cast<std::size_t>(std::count_if(
            line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        if (characters > kMost)
            return "line " + std::to_string(number) + " has " + std::to_string(characters) +
                   " characters, more than the " + std::to_string(kMost) + " a line can draw";
        // This is the loop's exit when no line is too long: the line just checked had no line feed
        // after it.
        if (end == std::string_view::npos)
            return {};
        start = end + 1;
    }
}

// Applies one watermark option's value; returns the reason it is refused.
std::string ApplyWatermarkOption(Opt opt, std::string_view value, WatermarkRequest& w)
{
    // The request is written only once a value has been accepted, so a refused option leaves the
    // earlier setting in place. An option given twice keeps its last accepted value.
    std::string why;
    int n = 0;
    switch (opt) {
    case Opt::Text:
        // CheckText has to come first: the line count further down counts characters by their lead
        // bytes, which is right only for well-formed UTF-8.
        if (why = CheckText(value); !why.empty())
            return why;
        // A ticket's reader drops a value of white space alone, and the
        // watermark would then be missing its text.
        if (value.find_first_not_of(" \t\n") == std::string_view::npos)
            return "holds only white space";
        // The limit is per line, so a long text passes if line feeds split it into lines of at
        // most 65535 characters.
        if (why = CheckLineLengths(value); !why.empty())
            return why;
        w.text = std::string(value);
        return {};
    case Opt::Font:
        if (why = CheckText(value); why.empty())
            w.font = std::string(value);
        return why;
    case Opt::Size:
        if (why = ParseInteger(value, 1, 100000, n); why.empty())
            w.size = n;
        return why;
    case Opt::Style: {
        // The left side is what the user types, matched exactly; the right side is the spelling
        // kept in the request, so "bold-italic" is stored as "BoldItalic".
        static constexpr std::array<std::pair<const char*, const char*>, 4> styles{
            {{"regular", "Regular"}, {"bold", "Bold"}, {"italic", "Italic"}, {"bold-italic", "BoldItalic"}}};
        for (const auto& [name, option] : styles)
            if (value == name) {
                w.style = option;
                return {};
            }
        return "'" + std::string(value) + "' is not one of regular, bold, italic, bold-italic";
    }
    case Opt::Color: {
        Rgb rgb;
        if (why = ParseColor(value, rgb); why.empty())
            w.color = rgb;
        return why;
    }
    case Opt::Density:
        if (why = ParsePercent(value, n); why.empty())
            w.density = n;
        return why;
    case Opt::Transparency:
        if (why = ParsePercent(value, n); why.empty())
            w.transparency = n;
        return why;
    case Opt::Angle:
        if (why = ParseInteger(value, -360, 360, n); why.empty())
            w.angle = n;
        return why;
    case Opt::Position: {
        // Splits at the first comma. In "10,-20" that gives X 10 and Y -20; in "1,2,3" the second
        // part is "2,3", which ParseInteger refuses.
        const std::size_t comma = value.find(',');
        if (comma == std::string_view::npos)
            return "'" + std::string(value) + "' is not X,Y (two percentages)";
        // Both halves go into locals first, so a bad Y does not leave a new X beside an old Y in
        // the request.
        int x = 0, y = 0;
        if (why = ParseInteger(value.substr(0, comma), -100, 100, x); !why.empty())
            return "X: " + why;
        if (why = ParseInteger(value.substr(comma + 1), -100, 100, y); !why.empty())
            return "Y: " + why;
        w.positionX = x;
        w.positionY = y;
        return {};
    }
    case Opt::Frame:
        if (value == "none")
            w.frame = FrameKind::None;
        else if (value == "circle")
            w.frame = FrameKind::Circle;
        else if (value == "square")
            w.frame = FrameKind::Square;
        else
            return "'" + std::string(value) + "' is not one of none, circle, square";
        return {};
    case Opt::Layer:
        if (value == "foreground")
            w.layer = "Foreground";
        else if (value == "background")
            w.layer = "Background";
        else
            return "'" + std::string(value) + "' is not one of foreground, background";
        return {};
    case Opt::Anchor: {
        // "centre" and "center" lead to the same stored value. "none" is stored as "None" rather
        // than left unset, and CheckColorDensity treats the two alike.
        static constexpr std::array<std::pair<const char*, const char*>, 11> anchors{{{"none", "None"},
                                                                                      {"top-left", "TopLeft"},
                                                                                      {"top", "Top"},
                                                                                      {"top-right", "TopRight"},
                                                                                      {"left", "Left"},
                                                                                      {"centre", "Centre"},
                                                                                      {"center", "Centre"},
                                                                                      {"right", "Right"},
                                                                                      {"bottom-left", "BottomLeft"},
                                                                                      {"bottom", "Bottom"},
                                                                                      {"bottom-right", "BottomRight"}}};
        for (const auto& [name, option] : anchors)
            if (value == name) {
                w.anchor = option;
                return {};
            }
        return "'" + std::string(value) +
               "' is not one of top-left, top, top-right, left, centre, right, bottom-left, bottom, bottom-right, none";
    }
    case Opt::Margin: {
        // Millimetres unless "pt" follows; kept in 1/100 mm.
        std::string_view number = value;
        // Remembers the unit after the suffix is cut off, since the range, the message and the
        // conversion all depend on it. A bare "pt" leaves an empty number, which ParseInteger
        // refuses.
        bool points = false;
        if (number.ends_with("pt")) {
            points = true;
            number.remove_suffix(2);
        } else if (number.ends_with("mm")) {
            number.remove_suffix(2);
        }
        // The two limits are about the same length: 2834 points is just under 1000 mm, so a stored
        // margin never exceeds 100000 hundredths.
        if (why = ParseInteger(number, 0, points ? 2834 : 1000, n); !why.empty())
            return why + (points ? " (points)" : " (millimetres)");
        // A point is 1/72 inch and an inch is 2540 hundredths of a millimetre; adding 36, half of
        // 72, rounds to the nearest. For "10pt" this is (25400 + 36) / 72 = 353, and "10" or
        // "10mm" gives 1000. The largest product, 2834 * 2540, is about 7.2 million and fits an
        // int.
        w.margin = points ? (n * 2540 + 36) / 72 : n * 100;
        return {};
    }
    case Opt::Fit:
        // "none" is kept as 0, which the range 1..100 below cannot produce. CheckColorDensity
        // therefore tests for a fit above 0 and lets --size stand beside --fit none.
        if (value == "none") {
            w.fit = 0;
            return {};
        }
        // A trailing percent sign is optional, so "80%" and "80" both give 80, while "0" is
        // refused and has to be written as "none".
        if (why = ParseInteger(value.ends_with('%') ? value.substr(0, value.size() - 1) : value, 1, 100, n);
            !why.empty())
            return why + " (a percentage of the page, or none)";
        w.fit = n;
        return {};
    case Opt::Tile:
        // The three switches ignore the value. ParseFilterInvocation sets them itself, because a
        // job option can also turn them off.
        w.tile = true;
        return {};
    case Opt::FirstPageOnly:
        w.firstPageOnly = true;
        return {};
    case Opt::Fields:
        w.fields = true;
        return {};
    // Reached by an Opt without a case above, so an option added to the table but not handled here
    // is reported instead of being silently dropped.
    default:
        return "not a watermark option";
    }
}

// A boolean job option of the filter form: bare, or with a yes/no value.
std::string ParseJobBoolean(const JobOption& o, bool& out)
{
    // A bare name, such as watermark-tile with no "=", means yes. This differs from an empty
    // value, which matches none of the words below and is refused.
    if (!o.hasValue) {
        out = true;
        return {};
    }
    // The comparison ignores case, so "Yes" and "TRUE" are accepted; the error message quotes the
    // value as given.
    const std::string v = Lower(o.value);
    if (v == "true" || v == "yes" || v == "on" || v == "1") {
        out = true;
        return {};
    }
    if (v == "false" || v == "no" || v == "off" || v == "0") {
        out = false;
        return {};
    }
    return "'" + o.value + "' is not true or false";
}

// Checks the settings that exclude or need each other, also those of margin and fit. The two names
// serve the messages and also tell the forms apart: cutting the five letters of "color" off
// "--color" leaves "--". Any colorName passed here must therefore end in "color", and the margin
// and size rules apply to the command line only.
std::string CheckColorDensity(const WatermarkRequest& w, const char* colorName, const char* densityName)
{
    if (w.color && w.density)
        return std::string(colorName) + " and " + densityName + " exclude each other";
    // The option names of this form: "--" or "watermark-" in front.
    const std::string prefix = std::string(colorName).substr(0, std::string_view(colorName).size() - 5);
    // A print server sends the PPD's default margin with every job, so the
    // filter form takes a margin alone as unused.
    if (w.margin && (!w.anchor || *w.anchor == "None") && prefix == "--")
        return "--margin needs --anchor (a place, not none)";
    // Likewise its default size: a fitted text takes its size from the page.
    if (w.fit && *w.fit > 0 && w.size && prefix == "--")
        return "--size and --fit exclude each other (a fitted text takes its size from the page)";
    return {};
}

// Accepts ASCII digits only, with no sign or spaces. An empty string is refused explicitly, since
// the loop alone would accept it.
bool AllDigits(std::string_view s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Builds a fresh result, so options read before the failure are not handed to the caller.
ParseResult Fail(std::string error)
{
    ParseResult r;
    r.error = std::move(error);
    return r;
}

} // namespace

// Requires non-empty, well-formed UTF-8 without control characters other than tab and line feed. A
// carriage return is refused too, so a text with CRLF line ends does not pass. Byte positions in
// the messages count from 1.
std::string CheckText(std::string_view value)
{
    if (value.empty())
        return "the text is empty";
    for (std::size_t i = 0; i < value.size();) {
        char32_t cp = 0;
        // Yields the sequence's length in bytes and its code point; 0 means malformed. Testing for
        // 0 also keeps the loop going, as i would otherwise never advance.
        const std::size_t n = Utf8SequenceAt(value, i, cp);
        if (n == 0)
            return "not valid UTF-8 (byte " + std::to_string(i + 1) + ")";
        // A line feed starts a new line and a tab is drawn as the font draws
        // it; any other C0 control, DEL or C1 control is refused, as is what
        // XML 1.0 cannot carry.
        if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp <= 0x9F) || cp == 0xFFFE || cp == 0xFFFF) {
            // Large enough for what is printed here: the refused code points go up to U+FFFF,
            // which takes six characters and the terminator.
            char code[16];
            std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
            return "holds the control character " + std::string(code) + " (byte " + std::to_string(i + 1) + ")";
        }
        i += n;
    }
    return {};
}

namespace {

// A user or a title is one line of a field's value: a line feed or a tab
// would only become a space there.
std::string CheckFieldValue(std::string_view value)
{
    // CheckText refuses the other control characters, so tab and line feed are the only ones left
    // to look for below.
    if (std::string why = CheckText(value); !why.empty())
        return why;
    const std::size_t at = value.find_first_of("\t\n");
    if (at == std::string_view::npos)
        return {};
    return std::string("holds the control character ") + (value[at] == '\t' ? "U+0009" : "U+000A") + " (byte " +
           std::to_string(at + 1) + ")";
}

} // namespace

// Undoes the escapes of a job option's text: backslash n becomes a line feed and a double
// backslash becomes one backslash. Any other backslash stays as it is, also one at the very end.
// The command line form does not use this and takes its text literally.
std::string FilterModeText(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size() && (value[i + 1] == 'n' || value[i + 1] == '\\')) {
            // The increment steps onto the escaped character, so it is consumed with its
            // backslash. A double backslash followed by n therefore gives a backslash and the
            // letter n, not a line feed.
            out += value[++i] == 'n' ? '\n' : '\\';
            continue;
        }
        out += value[i];
    }
    return out;
}

std::string ParseColor(std::string_view value, Rgb& out)
{
    // Seven characters starting with "#" are read as hex digits; anything else, also a shorter
    // form such as "#C00", goes to the name lookup and fails there.
    if (value.size() == 7 && value[0] == '#') {
        // All six digits are checked before out is written. Each pair makes one byte: "C0" is 12 *
        // 16 + 0 = 192, so "#C00000" becomes 192, 0, 0.
        int d[6];
        for (int k = 0; k < 6; ++k)
            if ((d[k] = HexDigit(value[1 + k])) < 0)
                return "unknown colour '" + std::string(value) + "' (use #RRGGBB or a colour name)";
        out = {static_cast<std::uint8_t>(d[0] * 16 + d[1]), static_cast<std::uint8_t>(d[2] * 16 + d[3]),
               static_cast<std::uint8_t>(d[4] * 16 + d[5])};
        return {};
    }
    // Names match in any case, so "Navy" finds "navy".
    const std::string lower = Lower(value);
    for (const NamedColor& c : kColors)
        if (lower == c.name) {
            out = c.rgb;
            return {};
        }
    return "unknown colour '" + std::string(value) + "' (use #RRGGBB or a colour name)";
}

// Reads a whole decimal number within lo..hi, both included. Nothing may surround the digits but a
// sign, so "12x", " 12" and "1.5" are refused. out is written on success only, and lo and hi must
// themselves fit an int for the final cast to be exact.
std::string ParseInteger(std::string_view value, long long lo, long long hi, int& out)
{
    long long v = 0;
    const char* first = value.data();
    const char* last = value.data() + value.size();
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped here. A
    // lone "+" leaves no digits and is refused.
    if (first != last && *first == '+')
        ++first;
    const auto [end, ec] = std::from_chars(first, last, v);
    // On overflow std::from_chars still moves end past all the digits, so a number that is too
    // long passes this test and gets the range message below instead.
    if (value.empty() || ec == std::errc::invalid_argument || end != last)
        return "'" + std::string(value) + "' is not a whole number";
    // The error code has to be tested as well as v: on overflow v stays 0, which may lie within
    // lo..hi.
    if (ec == std::errc::result_out_of_range || v < lo || v > hi)
        return "'" + std::string(value) + "' is outside " + std::to_string(lo) + ".." + std::to_string(hi);
    out = static_cast<int>(v);
    return {};
}

// Drops one trailing percent sign, so "50%" and "50" both give 50. A lone "%" leaves an empty
// number and is refused.
std::string ParsePercent(std::string_view value, int& out)
{
    std::string_view digits = value;
    if (!digits.empty() && digits.back() == '%')
        digits.remove_suffix(1);
    return ParseInteger(digits, 0, 100, out);
}

// Takes the arguments without the program's name. It first sorts them into options and positional
// arguments, then handles the modes in order: help, printing a ticket, remove, explain, and the
// plain run. Each mode has its own rule for IN and OUT.
ParseResult ParseCommandLine(const std::vector<std::string>& args)
{
    ParseResult r;
    CliOptions& o = r.options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" means standard input or output and an empty argument has no first character
        // to test, so both count as positional; the empty test must come before arg[0].
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        // Everything after "--" is positional, which allows file names that begin with a dash.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "-q" || arg == "-v" || arg == "-h") {
            if (arg == "-q")
                o.verbosity = Verbosity::Quiet;
            else if (arg == "-v")
                o.verbosity = Verbosity::Verbose;
            else
                o.help = true;
            continue;
        }
        // Single-dash options other than the three above are refused, also combined ones such as
        // "-qv". What gets past has at least one character after "--".
        if (arg.size() < 3 || arg[1] != '-')
            return Fail("unknown option '" + arg + "'");
        std::string name = arg.substr(2);
        std::optional<std::string> inlineValue;
        // Splits at the first "=", so "--text=a=b" gives the value "a=b". "--text=" gives an empty
        // value, which differs from no value and does not take the next argument.
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        const OptSpec* spec = FindOption(name);
        if (!spec)
            return Fail("unknown option '--" + name + "'");
        std::string value;
        if (spec->takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like. This lets "--angle -30" work,
                // but it also means "--text --tile" makes "--tile" the text.
                value = args[++i];
            } else {
                return Fail("--" + name + " needs a value");
            }
        } else if (inlineValue) {
            return Fail("--" + name + " takes no value");
        }
        switch (spec->opt) {
        case Opt::DefaultTicket:
        case Opt::JobTicket:
            if (value.empty())
                return Fail("--" + name + ": the file name is empty");
            (spec->opt == Opt::DefaultTicket ? o.defaultTicketPath : o.jobTicketPath) = value;
            break;
        case Opt::PrintDefaultTicket:
            o.printDefaultTicket = true;
            break;
        case Opt::PrintJobTicket:
            o.printJobTicket = true;
            break;
        case Opt::Quiet:
            o.verbosity = Verbosity::Quiet;
            break;
        case Opt::Verbose:
            o.verbosity = Verbosity::Verbose;
            break;
        case Opt::Help:
            o.help = true;
            break;
        case Opt::Remove:
            o.remove = true;
            break;
        case Opt::Explain:
            o.explain = true;
            break;
        case Opt::Pages:
            if (std::string why = o.pages.Parse(value); !why.empty())
                return Fail("--" + name + ": " + why);
            break;
        case Opt::Threads:
            if (std::string why = ParseThreads(value, o.threads); !why.empty())
                return Fail("--" + name + ": " + why);
            break;
        case Opt::User:
        case Opt::Title:
            if (std::string why = CheckFieldValue(value); !why.empty())
                return Fail("--" + name + ": " + why);
            (spec->opt == Opt::User ? o.user : o.title) = value;
            break;
        // Everything the cases above do not name is a watermark setting, and its value is checked
        // there.
        default:
            if (std::string why = ApplyWatermarkOption(spec->opt, value, o.watermark); !why.empty())
                return Fail("--" + name + ": " + why);
        }
    }
    // Help skips the checks on combinations and on IN and OUT, but not the loop above: an unknown
    // option or a bad value still fails, even after --help.
    if (o.help) {
        r.ok = true;
        return r;
    }
    if (std::string why = CheckColorDensity(o.watermark, "--color", "--density"); !why.empty())
        return Fail(why);
    if (o.printDefaultTicket && o.printJobTicket)
        return Fail("--print-default-ticket and --print-job-ticket exclude each other");
    // Printing a ticket needs no package, so this returns before IN and OUT are asked for.
    if (o.printDefaultTicket || o.printJobTicket) {
        if (!positional.empty())
            return Fail(std::string(o.printDefaultTicket ? "--print-default-ticket" : "--print-job-ticket") +
                        " takes no IN or OUT");
        // The delta must have a source. --pages or --fit none shows the difference: the first is
        // not part of the watermark request and does not suffice, while the second counts as a
        // setting.
        if (o.printJobTicket && !o.watermark.Any() && o.jobTicketPath.empty())
            return Fail("--print-job-ticket needs watermark options or --job-ticket");
        r.ok = true;
        return r;
    }
    // This comes before the explain branch, so --remove with a watermark option gets this message
    // whether or not --explain is given.
    if (o.remove && (o.watermark.Any() || !o.jobTicketPath.empty() || !o.pages.Empty()))
        return Fail("--remove takes no watermark options, no --pages and no --job-ticket");
    if (o.explain) {
        if (o.remove)
            return Fail("--explain and --remove exclude each other");
        // Explaining writes no package, so exactly one positional argument is expected and output
        // stays unset.
        if (positional.size() != 1)
            return Fail(positional.empty() ? "--explain needs IN" : "--explain takes IN only, no OUT");
        o.input = positional[0];
        r.ok = true;
        return r;
    }
    // Too few arguments covers none and one; with more than two the message quotes the third, the
    // first one that is too many.
    if (positional.size() != 2)
        return Fail(positional.size() < 2 ? "IN and OUT are needed" : "too many arguments: '" + positional[2] + "'");
    o.input = positional[0];
    o.output = positional[1];
    // "-" for both is allowed, since standard input and standard output are different streams.
    if (o.input != "-" && o.input == o.output)
        return Fail("IN and OUT are the same file");
    r.ok = true;
    return r;
}

// Recognises the filter form by its shape: five arguments, or six when a file is named, with a
// numeric job id first. The size test comes first, so args[0] exists when it is read.
bool IsFilterInvocation(const std::vector<std::string>& args)
{
    return (args.size() == 5 || args.size() == 6) && AllDigits(args[0]);
}

// Reads the filter form. The copies and options arguments are not read here; the job options
// arrive already split in jobOptions. A bad "watermark-" option fails the whole job instead of
// being skipped.
ParseResult ParseFilterInvocation(const std::vector<std::string>& args, const std::vector<JobOption>& jobOptions)
{
    if (!IsFilterInvocation(args))
        return Fail("not a filter invocation");
    ParseResult r;
    CliOptions& o = r.options;
    o.filterMode = true;
    o.jobId = args[0];
    o.user = args[1];
    o.title = args[2];
    // Without a sixth argument the job is read from standard input. The result goes to standard
    // output in both cases.
    o.input = args.size() == 6 ? args[5] : "-";
    o.output = "-";
    if (o.input.empty())
        return Fail("the job file name is empty");

    constexpr std::string_view prefix = "watermark-";
    for (const JobOption& jo : jobOptions) {
        // Every other job option belongs to other filters.
        if (jo.name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // What follows the prefix is looked up in the same table as the command line, so
        // "watermark-angle" finds "angle". A name of just the prefix gives an empty string, which
        // no row has.
        const std::string name = jo.name.substr(prefix.size());
        const OptSpec* spec = FindOption(name);
        // The watermark flag keeps out command line options that exist in the table but have no
        // place in a job, such as "remove" or "user".
        if (!spec || !spec->watermark)
            return Fail("unknown job option '" + jo.name + "'");
        // Unlike on the command line, a switch can be turned off here, and a later job option
        // overrides an earlier one. The last arm takes what the first two do not name, so a new
        // switch allowed as a job option needs an arm of its own.
        if (!spec->takesValue) {
            bool on = false;
            if (std::string why = ParseJobBoolean(jo, on); !why.empty())
                return Fail(jo.name + ": " + why);
            (spec->opt == Opt::Tile            ? o.watermark.tile
             : spec->opt == Opt::FirstPageOnly ? o.watermark.firstPageOnly
                                               : o.watermark.fields) = on;
            continue;
        }
        if (!jo.hasValue)
            return Fail(jo.name + " needs a value");
        // Pages and threads are allowed as job options but are not part of the watermark request,
        // so they are handled before ApplyWatermarkOption, which would refuse them.
        if (spec->opt == Opt::Pages) {
            if (std::string why = o.pages.Parse(jo.value); !why.empty())
                return Fail(jo.name + ": " + why);
            continue;
        }
        if (spec->opt == Opt::Threads) {
            if (std::string why = ParseThreads(jo.value, o.threads); !why.empty())
                return Fail(jo.name + ": " + why);
            continue;
        }
        // The text "none" in any case turns the watermark off instead of being drawn. It is tested
        // before the escapes are undone, and a later watermark-text does not turn the watermark on
        // again.
        if (spec->opt == Opt::Text && Lower(jo.value) == "none") {
            o.watermark.off = true;
            continue;
        }
        // Escapes are undone for the text alone; a font name, for example, keeps its backslashes.
        const std::string value = spec->opt == Opt::Text ? FilterModeText(jo.value) : jo.value;
        if (std::string why = ApplyWatermarkOption(spec->opt, value, o.watermark); !why.empty())
            return Fail(jo.name + ": " + why);
    }
    // Clearing the request here, after the loop, drops settings that came before as well as after
    // the "none". It also precedes the check below, so a job with no watermark is not refused for
    // giving both colour and density. Pages and threads are kept.
    if (o.watermark.off) {
        o.watermark = WatermarkRequest{};
        o.watermark.off = true;
    }
    if (std::string why = CheckColorDensity(o.watermark, "watermark-color", "watermark-density"); !why.empty())
        return Fail(why);
    r.ok = true;
    return r;
}

std::string UsageLine() { return "usage: xps-watermark [options] IN.xps OUT.xps   (try --help)"; }

// The ranges, defaults and names in this text are written by hand and repeat what the parsers
// above accept, so a changed limit has to be changed here too.
std::string HelpText()
{
    // The raw string ends at the first closing parenthesis directly followed by a double quote, so
    // the text itself must not contain that pair.
    return R"(usage: xps-watermark [options] IN.xps OUT.xps
       xps-watermark job-id user title copies options [file]   (print-server filter)

Stamps a text watermark on the pages of an XPS print job. IN or OUT may be "-"
for standard input or output. The watermark is asked for by a job-level print
ticket delta, made from the options below or read with --job-ticket.

Watermark (each writes a keyword of the PageQXdmWatermark feature):
  --text TEXT             the text (a line feed starts a new line); enough on
                          its own to watermark every page
  --font NAME             font family (device default: Arial)
  --size POINTS           text size, 1..100000
  --style STYLE           regular, bold, italic or bold-italic
  --color COLOUR          #RRGGBB or a colour name (black, red, navy, ...)
  --density PERCENT       grey density 0..100 instead of a colour
  --transparency PERCENT  0 (opaque) .. 100
  --angle DEGREES         counter-clockwise rotation, -360..360
  --position X,Y          shift of the centre in percent, -100..100 each
  --frame KIND            none, circle or square
  --layer LAYER           foreground (over the content) or background (behind it)
  --anchor PLACE          top-left, top, top-right, left, centre, right, bottom-left,
                          bottom, bottom-right: the box inside the printable area
                          (--position then does not count); none: by --position
  --margin N[mm|pt]       distance of an anchored box from the area's edges,
                          0..1000 mm or 0..2834 pt (mm unless pt follows)
  --fit PERCENT           size the text to 1..100 % of the line across the page at
                          its angle (the width at 0 degrees, the diagonal along
                          it), instead of --size; none: the size counts
  --tile                  repeat the watermark over the whole page
  --first-page-only       only the first page of each document
  --fields                expand the text's fields: {user} {title} {job} {date}
                          {time} {page} {pages} {jobpage}, {{ and }} for braces
  --user NAME             the job's user for {user} (default: the login name)
  --title TEXT            the job's title for {title} (default: IN's file name)
  --pages LIST            only these pages of the job, numbered across its
                          documents: 1,3-5 and last, odd, even (N-last too)

Watermarks already there:
  --remove                take this tool's watermarks off the job: its page
                          element, dictionary and font parts, and its keywords
                          in the job's tickets (a run without --remove replaces
                          an earlier watermark, never stamps a second one)

  --explain IN.xps        print, per document and page, the watermark each page
                          gets after every ticket is merged (with the options
                          and --pages given), or why it gets none; writes nothing

Tickets:
  --default-ticket FILE   the user's default ticket (default: the device's)
  --job-ticket FILE       a job-level delta merged into the job's own ticket
  --print-default-ticket  print the built-in device ticket and exit
  --print-job-ticket      print the delta the options make and exit

Output:
  -q, --quiet             no summary
  -v, --verbose           say what is done
  -h, --help              this text
  --threads N             worker threads for the pages, 1..256 (default: the
                          idle cores, at most 8; 1 works page by page)

Exit status:
  0    done
  1    bad usage (an unknown option, a value out of range, OUT not writable)
  2    bad input (the package or a ticket was refused)
  3    the job failed or the filter deleted it
  130  cancelled (SIGINT, SIGTERM, SIGHUP, SIGUSR1)
  141  the reader of standard output went away

Examples:
  xps-watermark --text DRAFT in.xps out.xps
  xps-watermark --text "CONFIDENTIAL" --color '#C00000' --angle 30 --frame square in.xps out.xps
  xps-watermark --text COPY --tile --transparency 70 - - < in.xps > out.xps
  xps-watermark --text SECRET --print-job-ticket > secret.xml
  xps-watermark --job-ticket secret.xml in.xps out.xps
  xps-watermark --remove out.xps in-again.xps
  xps-watermark --text DRAFT --pages 2,4-last in.xps out.xps
  xps-watermark --fields --text 'printed by {user} {date} {time}, page {page}/{pages}' in.xps out.xps
  xps-watermark --explain out.xps
  xps-watermark 42 alice report 1 'watermark-text=SECRET watermark-angle=15' in.xps > out.xps
)";
}

} // namespace xpswm::cli
