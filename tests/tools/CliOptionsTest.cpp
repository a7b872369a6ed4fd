// Command-line parsing of xps-watermark: accepted forms, refused values and
// the print-server filter form.
#include "tools/xps-watermark/CliOptions.h"

#include "tests/CaseNames.h"

#include <gtest/gtest.h>

using namespace xpswm::cli;

namespace {

// Takes the arguments by value so that a braced list of literals becomes the vector
// ParseCommandLine reads. The program's own name is not part of the list: the first element is
// already an option or a file name. The result carries ok, an error text and the options, so the
// tests stream r.error when ok is not what they expect.
ParseResult Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST(CliOptions, TextAloneNeedsOnlyInAndOut)
{
    // A text and two file names are the smallest complete request for a watermark. The other
    // options stay unset here and are filled in later from the device's ticket.
    const ParseResult r = Parse({"--text", "DRAFT", "in.xps", "out.xps"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.input, "in.xps");
    EXPECT_EQ(r.options.output, "out.xps");
    EXPECT_EQ(r.options.watermark.text, "DRAFT");
    // An option that was not given stays empty instead of taking a default. JobTicketTest shows
    // what follows from that: with no size in the request, the device's 48 points stand.
    EXPECT_FALSE(r.options.watermark.size);
    EXPECT_FALSE(r.options.watermark.tile);
    // Any() tells whether a watermark option was given. Ticket paths and thread counts do not make
    // it true, as TicketAndPrintOptions checks.
    EXPECT_TRUE(r.options.watermark.Any());
}

TEST(CliOptions, EveryWatermarkOptionIsRecorded)
{
    // Mixes the two ways to give a value, --name=value and a name followed by its value. Values
    // that begin with a dash, such as -30, must be taken as values and not as options, while the
    // two lone dashes at the end are IN and OUT. Two pairs here are tied by rules: --margin is
    // accepted because --anchor is given, and --fit may stand beside --size because it is "none";
    // a percentage there would be refused.
    const ParseResult r = Parse({"--text=TOP SECRET",
                                 "--font",
                                 "DejaVu Sans",
                                 "--size",
                                 "72",
                                 "--style",
                                 "bold-italic",
                                 "--color",
                                 "#ff0080",
                                 "--transparency",
                                 "40%",
                                 "--angle",
                                 "-30",
                                 "--position",
                                 "10,-20",
                                 "--frame",
                                 "circle",
                                 "--layer",
                                 "background",
                                 "--anchor",
                                 "bottom-left",
                                 "--margin",
                                 "12pt",
                                 "--fit",
                                 "none",
                                 "--tile",
                                 "--first-page-only",
                                 "--fields",
                                 "--user",
                                 "bob <b>",
                                 "--title=Q&A",
                                 "-v",
                                 "-",
                                 "-"});
    ASSERT_TRUE(r.ok) << r.error;
    const WatermarkRequest& w = r.options.watermark;
    EXPECT_EQ(w.text, "TOP SECRET");
    EXPECT_EQ(w.font, "DejaVu Sans");
    EXPECT_EQ(w.size, 72);
    // The lower-case word of the command line is stored as the ticket's option name, so
    // bold-italic becomes BoldItalic. Layer and anchor are stored the same way.
    EXPECT_EQ(w.style, "BoldItalic");
    // The hex digits are read in pairs: ff is 255, 00 is 0 and 80 is 128. The outer parentheses
    // keep the commas between the braces from splitting the macro's arguments.
    EXPECT_EQ(w.color, (Rgb{255, 0, 128}));
    // Density stays empty when a colour is given, since the two exclude each other.
    EXPECT_FALSE(w.density);
    EXPECT_EQ(w.transparency, 40);
    EXPECT_EQ(w.angle, -30);
    // "10,-20" is split at the comma and each half is a whole number of its own in -100..100.
    // Errors name the half, as the X and Y rows of the table below show.
    EXPECT_EQ(w.positionX, 10);
    EXPECT_EQ(w.positionY, -20);
    EXPECT_EQ(w.frame, FrameKind::Circle);
    EXPECT_EQ(w.layer, "Background");
    EXPECT_EQ(w.anchor, "BottomLeft");
    // 12 pt is 12/72 of an inch, that is 4.233 mm or 423.33 hundredths, and the fraction is
    // dropped. A margin without a unit is in millimetres.
    EXPECT_EQ(w.margin, 423); // 12 pt in 1/100 mm
    // Zero differs from an empty fit: empty leaves the fit of the ticket below as it is, zero
    // takes it off.
    EXPECT_EQ(w.fit, 0);      // "none": not fitted, written OFF
    EXPECT_TRUE(w.tile);
    EXPECT_TRUE(w.firstPageOnly);
    EXPECT_TRUE(w.fields);
    // Angle brackets and the ampersand in user and title are kept as typed; nothing is escaped
    // while parsing.
    EXPECT_EQ(r.options.user, "bob <b>");
    EXPECT_EQ(r.options.title, "Q&A");
    EXPECT_EQ(r.options.verbosity, Verbosity::Verbose);
    // A dash for both names is accepted, although two equal file names are otherwise refused as
    // the same file.
    EXPECT_EQ(r.options.input, "-");
    EXPECT_EQ(r.options.output, "-");
}

TEST(CliOptions, FitIsAPercentageOfThePage)
{
    // The percent sign and a leading plus are optional, so all three spellings give the number 70.
    // The accepted range is 1..100, or the word none.
    for (const char* given : {"70", "70%", "+70"}) {
        const ParseResult r = Parse({"--text", "X", "--fit", given, "a", "b"});
        ASSERT_TRUE(r.ok) << given << ": " << r.error;
        EXPECT_EQ(r.options.watermark.fit, 70) << given;
    }
}

TEST(CliOptions, StylesMapToTicketOptions)
{
    // The given words must be in lower case: "Bold" is refused in the table of bad usage.
    const std::pair<const char*, const char*> rows[] = {
        {"regular", "Regular"}, {"bold", "Bold"}, {"italic", "Italic"}, {"bold-italic", "BoldItalic"}};
    for (const auto& [given, option] : rows) {
        SCOPED_TRACE(given);
        const ParseResult r = Parse({"--style", given, "a", "b"});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.options.watermark.style, option);
    }
}

TEST(CliOptions, ColoursByHexAndName)
{
    // Hex digits may be in either case, and so may names, as "Navy" shows.
    const std::pair<const char*, Rgb> rows[] = {{"#000000", {0, 0, 0}},
                                                {"#FFFFFF", {255, 255, 255}},
                                                {"#c00000", {192, 0, 0}},
                                                {"Navy", {0, 0, 128}},
                                                {"grey", {128, 128, 128}}};
    for (const auto& [given, rgb] : rows) {
        SCOPED_TRACE(given);
        Rgb out;
        // ParseColor reports through its returned text: empty means success and that the colour
        // was written to the second argument.
        EXPECT_EQ(ParseColor(given, out), "");
        EXPECT_EQ(out, rgb);
    }
}

TEST(CliOptions, TicketAndPrintOptions)
{
    // A run may have no watermark options at all, with the tickets saying what to draw. That is
    // why the parse succeeds here while Any() is false.
    ParseResult r = Parse({"--default-ticket", "user.xml", "--job-ticket=job.xml", "-q", "in", "out"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.defaultTicketPath, "user.xml");
    EXPECT_EQ(r.options.jobTicketPath, "job.xml");
    EXPECT_EQ(r.options.verbosity, Verbosity::Quiet);
    EXPECT_FALSE(r.options.watermark.Any());

    // Printing the default ticket needs no job, so IN and OUT are not asked for. Giving them is
    // refused in the table below.
    r = Parse({"--print-default-ticket"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.printDefaultTicket);

    // The job ticket is built from the watermark options, so at least one is needed here, though
    // still no IN or OUT.
    r = Parse({"--text", "X", "--print-job-ticket"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.printJobTicket);

    // --help does not end the parse: an unknown option after it is still an error.
    r = Parse({"--help", "--bogus"});
    EXPECT_FALSE(r.ok);
    // With --help the missing IN and OUT are no error, and options given beside it are still read.
    r = Parse({"--size", "9", "--help"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.options.help);

    r = Parse({"--threads", "4", "in.xps", "out.xps"});
    ASSERT_TRUE(r.ok) << r.error;
    // The thread count is unsigned, hence the 4u. Its range is 1..256, so zero is refused instead
    // of meaning a default.
    EXPECT_EQ(r.options.threads, 4u);
    EXPECT_FALSE(r.options.watermark.Any());
}

TEST(CliOptions, DoubleDashEndsOptions)
{
    // After the double dash, names that begin with a dash are files. Before it, "-in.xps" would be
    // read as an option. The double dash itself is dropped and does not count as IN.
    const ParseResult r = Parse({"--text", "A", "--", "-in.xps", "--out.xps"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.input, "-in.xps");
    EXPECT_EQ(r.options.output, "--out.xps");
}

TEST(CliOptions, TextIsKeptExactly)
{
    // Markup in a text is just text: the ticket builder escapes it.
    const std::string hostile = "</psf:Value></psf:ParameterInit><psf:Feature name=\"x\">&amp;'\"";
    // The parser must hand on the text byte for byte. Escaping here as well would make the ticket
    // show the escapes as text.
    const ParseResult r = Parse({"--text", hostile, "a", "b"});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.options.watermark.text, hostile);
    // CheckText returns an empty string for a good text. The sample holds a three-byte and a
    // four-byte UTF-8 sequence, so characters beyond ASCII and beyond the first 65536 code points
    // both pass.
    EXPECT_EQ(CheckText("\xE2\x82\xAC 100 \xF0\x9F\x98\x80 ok"), "");
}

// One refused command line. A row should break a single rule and be right in everything else, or
// the error may come from another check than the one meant.
struct BadUsage {
    // Shows the arguments in readable form. Control bytes are spelled out with a doubled
    // backslash, so the name holds the characters \x01 and not the byte itself.
    const char* name;
    std::vector<std::string> args;
    // Looked for inside the error, so a row can give the whole sentence or just the telling word,
    // such as "outside".
    const char* message; // a part of the error
};
XPSWM_CASE_NAMES(BadUsage)

// Lines are shaped one at a time: many long lines are drawn.
TEST(CliOptions, TextLinesUpToTheLongestDrawnAreTaken)
{
    // 65535 is the longest line taken. Two such lines with a line feed make 131071 characters, so
    // the limit counts for each line and not for the whole text. The table below has the first
    // refused length, 65536.
    const std::string line(65535, 'x');
    const ParseResult r = Parse({"--text", line + "\n" + line, "a", "b"});
    EXPECT_TRUE(r.ok) << r.error;
}

// Adds no state of its own; it ties the BadUsage rows to the test below, and each row runs as a
// separate case.
class CliOptionsBadUsage : public ::testing::TestWithParam<BadUsage> {};

TEST_P(CliOptionsBadUsage, IsRefusedWithAClearMessage)
{
    // Checks both halves of a refusal: ok is false and the error holds the row's message. The full
    // error is printed when the message is not found.
    const ParseResult r = Parse(GetParam().args);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(GetParam().message), std::string::npos) << r.error;
}

// Most rows end in "a" and "b" so that missing file names cannot be the cause of the refusal; the
// bad margins bring an anchor for the same reason. Lines and bytes in messages count from one: in
// "a" followed by 01 the control is byte 2. Controls are found after decoding, so the bytes C2 85
// are reported as U+0085. A number of twenty digits is "outside", not "not a whole number". User
// and title refuse the line feed that a text may hold.
INSTANTIATE_TEST_SUITE_P(
    Table, CliOptionsBadUsage,
    ::testing::Values(
        BadUsage{"no arguments", {}, "IN and OUT are needed"}, BadUsage{"in.xps", {"in.xps"}, "IN and OUT are needed"},
        BadUsage{"a b c", {"a", "b", "c"}, "too many arguments: 'c'"},
        BadUsage{"--bogus a b", {"--bogus", "a", "b"}, "unknown option '--bogus'"},
        BadUsage{"-x a b", {"-x", "a", "b"}, "unknown option '-x'"},
        BadUsage{"a b --text", {"a", "b", "--text"}, "--text needs a value"},
        BadUsage{"--text empty a b", {"--text", "", "a", "b"}, "--text: the text is empty"},
        BadUsage{"--text of white space a b", {"--text", " \n\t", "a", "b"}, "--text: holds only white space"},
        BadUsage{"--text of a line too long a b",
                 {"--text", "a\n" + std::string(65536, 'x'), "a", "b"},
                 "--text: line 2 has 65536 characters, more than the 65535 a line can draw"},
        BadUsage{"--text bad\\xC3 a b", {"--text", "bad\xC3", "a", "b"}, "--text: not valid UTF-8"},
        BadUsage{"--text a\\x01z a b",
                 {"--text", "a\x01z", "a", "b"},
                 "--text: holds the control character U+0001 (byte 2)"},
        BadUsage{"--text a\\rb a b", {"--text", "a\rb", "a", "b"}, "--text: holds the control character U+000D"},
        BadUsage{"--text a\\x7F a b", {"--text", "a\x7F", "a", "b"}, "--text: holds the control character U+007F"},
        BadUsage{
            "--text a\\xC2\\x85 a b", {"--text", "a\xC2\x85", "a", "b"}, "--text: holds the control character U+0085"},
        BadUsage{"--font empty a b", {"--font", "", "a", "b"}, "--font: the text is empty"},
        BadUsage{"--threads 0 a b", {"--threads", "0", "a", "b"}, "--threads: '0' is outside 1..256"},
        BadUsage{"--threads many a b", {"--threads", "many", "a", "b"}, "--threads: 'many' is not a whole number"},
        BadUsage{"--size 0 a b", {"--size", "0", "a", "b"}, "--size: '0' is outside 1..100000"},
        BadUsage{"--size 12pt a b", {"--size", "12pt", "a", "b"}, "--size: '12pt' is not a whole number"},
        BadUsage{"--size 99999999999999999999 a b", {"--size", "99999999999999999999", "a", "b"}, "outside"},
        BadUsage{"--style Bold a b", {"--style", "Bold", "a", "b"}, "--style: 'Bold' is not one of"},
        BadUsage{"--color #12345 a b", {"--color", "#12345", "a", "b"}, "--color: unknown colour '#12345'"},
        BadUsage{"--color #GG0000 a b", {"--color", "#GG0000", "a", "b"}, "unknown colour"},
        BadUsage{"--color chartreuse a b", {"--color", "chartreuse", "a", "b"}, "unknown colour 'chartreuse'"},
        BadUsage{"--density 101 a b", {"--density", "101", "a", "b"}, "--density: '101' is outside 0..100"},
        BadUsage{"--transparency -1 a b", {"--transparency", "-1", "a", "b"}, "--transparency: '-1' is outside 0..100"},
        BadUsage{"--transparency empty a b", {"--transparency", "", "a", "b"}, "is not a whole number"},
        BadUsage{"--angle 361 a b", {"--angle", "361", "a", "b"}, "--angle: '361' is outside -360..360"},
        BadUsage{"--position 10 a b", {"--position", "10", "a", "b"}, "--position: '10' is not X,Y"},
        BadUsage{
            "--position 10,200 a b", {"--position", "10,200", "a", "b"}, "--position: Y: '200' is outside -100..100"},
        BadUsage{"--position x,1 a b", {"--position", "x,1", "a", "b"}, "--position: X:"},
        BadUsage{"--frame triangle a b",
                 {"--frame", "triangle", "a", "b"},
                 "--frame: 'triangle' is not one of none, circle, square"},
        BadUsage{"--layer middle a b",
                 {"--layer", "middle", "a", "b"},
                 "--layer: 'middle' is not one of foreground, background"},
        BadUsage{"--anchor middle a b", {"--anchor", "middle", "a", "b"}, "--anchor: 'middle' is not one of top-left"},
        BadUsage{"--margin -1 a b",
                 {"--anchor", "top", "--margin", "-1", "a", "b"},
                 "--margin: '-1' is outside 0..1000 (millimetres)"},
        BadUsage{"--margin 5cm a b", {"--anchor", "top", "--margin", "5cm", "a", "b"}, "--margin:"},
        BadUsage{"--margin alone a b", {"--margin", "5", "a", "b"}, "--margin needs --anchor"},
        BadUsage{"--margin with anchor none a b",
                 {"--anchor", "none", "--margin", "5", "a", "b"},
                 "--margin needs --anchor"},
        BadUsage{"--fit 0 a b",
                 {"--fit", "0", "a", "b"},
                 "--fit: '0' is outside 1..100 (a percentage of the page, or none)"},
        BadUsage{"--fit 101 a b", {"--fit", "101", "a", "b"}, "--fit: '101' is outside 1..100"},
        BadUsage{"--fit page a b", {"--fit", "page", "a", "b"}, "--fit: 'page' is not a whole number"},
        BadUsage{
            "--fit with --size a b", {"--fit", "50", "--size", "20", "a", "b"}, "--size and --fit exclude each other"},
        BadUsage{"--tile=yes a b", {"--tile=yes", "a", "b"}, "--tile takes no value"},
        BadUsage{"--fields=on a b", {"--fields=on", "a", "b"}, "--fields takes no value"},
        BadUsage{"--user empty a b", {"--user=", "a", "b"}, "--user: the text is empty"},
        BadUsage{"--title with a control a b",
                 {"--title", "a\x01", "a", "b"},
                 "--title: holds the control character U+0001"},
        BadUsage{"--user with a tab a b",
                 {"--user", "a\tb", "a", "b"},
                 "--user: holds the control character U+0009 (byte 2)"},
        BadUsage{"--title with a line feed a b",
                 {"--title", "a\nb", "a", "b"},
                 "--title: holds the control character U+000A (byte 2)"},
        BadUsage{"--color red --density 20 a b",
                 {"--color", "red", "--density", "20", "a", "b"},
                 "--color and --density exclude each other"},
        BadUsage{"--default-ticket= a b", {"--default-ticket=", "a", "b"}, "--default-ticket: the file name is empty"},
        BadUsage{"--print-job-ticket", {"--print-job-ticket"}, "--print-job-ticket needs watermark options"},
        BadUsage{"--print-default-ticket a b", {"--print-default-ticket", "a", "b"}, "takes no IN or OUT"},
        BadUsage{"--print-default-ticket --print-job-ticket --text x",
                 {"--print-default-ticket", "--print-job-ticket", "--text", "x"},
                 "exclude each other"},
        BadUsage{"--text x same.xps same.xps", {"--text", "x", "same.xps", "same.xps"}, "IN and OUT are the same file"},
        BadUsage{"--pages empty a b", {"--pages", "", "a", "b"}, "--pages: no pages given"},
        BadUsage{"--pages 1,,2 a b", {"--pages", "1,,2", "a", "b"}, "'' is not a page"},
        BadUsage{"--pages 0 a b", {"--pages", "0", "a", "b"}, "'0' is not a page"},
        BadUsage{"--pages 5-3 a b", {"--pages", "5-3", "a", "b"}, "'5-3' ends before it starts"},
        BadUsage{"--pages 2- a b", {"--pages", "2-", "a", "b"}, "'2-' is not a page"},
        BadUsage{"--pages first a b", {"--pages", "first", "a", "b"}, "'first' is not a page"},
        BadUsage{"--remove --text x a b", {"--remove", "--text", "x", "a", "b"}, "--remove takes no watermark options"},
        BadUsage{
            "--remove --pages 1 a b", {"--remove", "--pages", "1", "a", "b"}, "--remove takes no watermark options"},
        BadUsage{"--explain", {"--explain"}, "--explain needs IN"},
        BadUsage{"--explain a b", {"--explain", "a", "b"}, "--explain takes IN only"},
        BadUsage{"--explain --remove a", {"--explain", "--remove", "a"}, "--explain and --remove exclude each other"}),
    CaseName());

// Which of the pages 1..7 of a seven-page job each list chooses.
TEST(CliOptions, PageListsChooseAcrossTheJob)
{
    // Each string has one character for each page, so position n stands for page n. "6-9" is cut
    // at the end of the job and gives pages 6 and 7, "9" chooses nothing without being an error,
    // and a page named twice, as in "1,1,odd", is chosen once.
    const struct {
        const char* list;
        const char* chosen; // pages 1..7, x for chosen
    } cases[] = {
        {"1,3-5", "x.xxx.."},    {"last", "......x"}, {"odd", "x.x.x.x"}, {"even", ".x.x.x."},
        {"2,4-last", ".x.xxxx"}, {"6-9", ".....xx"},  {"9", "......."},   {"1,1,odd", "x.x.x.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        const ParseResult r = Parse({"--text", "x", "--pages", c.list, "a", "b"});
        ASSERT_TRUE(r.ok) << r.error;
        std::string chosen;
        // Contains needs the job's page count as well as the page, because "last" has no number
        // until the count is known. Pages count from one.
        for (std::uint64_t page = 1; page <= 7; ++page)
            chosen += r.options.pages.Contains(page, 7) ? 'x' : '.';
        EXPECT_EQ(chosen, c.chosen);
    }
    // Without --pages the list does not hold pages back: page 5 of 7 is chosen.
    EXPECT_TRUE(Parse({"--text", "x", "a", "b"}).options.pages.Contains(5, 7));
    // The filter form gets its job options already split, as the second argument. The five strings
    // are job id, user, title, copies and the raw options, with no file.
    const ParseResult filter =
        ParseFilterInvocation({"1", "u", "t", "1", "watermark-text=x watermark-pages=2,4-5"},
                              {{"watermark-text", "x", true}, {"watermark-pages", "2,4-5", true}});
    ASSERT_TRUE(filter.ok) << filter.error;
    // In a job of six pages "2,4-5" takes page 4 and leaves out page 3, which lies between the
    // single page and the range.
    EXPECT_TRUE(filter.options.pages.Contains(4, 6));
    EXPECT_FALSE(filter.options.pages.Contains(3, 6));
    // A bad page list is refused in the filter form too.
    EXPECT_FALSE(ParseFilterInvocation({"1", "u", "t", "1", "watermark-pages=x"}, {{"watermark-pages", "x", true}}).ok);
}

TEST(CliFilterForm, RecognisedByCountAndJobNumber)
{
    // Five or six arguments with a number in front make the filter form. Four or seven do not, nor
    // does a first argument that is empty or holds a letter, as "4x2". The row with --text has
    // five arguments, so there the first one alone decides.
    const std::pair<std::vector<std::string>, bool> rows[] = {
        {{"42", "alice", "report", "1", ""}, true},   {{"42", "alice", "report", "1", "", "job.xps"}, true},
        {{"42", "alice", "report", "1"}, false},      {{"42", "alice", "report", "1", "", "job.xps", "extra"}, false},
        {{"4x2", "alice", "report", "1", ""}, false}, {{"--text", "a", "b", "c", "d"}, false},
        {{"", "alice", "report", "1", ""}, false},
    };
    for (const auto& [args, expected] : rows) {
        // Prints the whole argument list, since the rows have no names to tell them apart.
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(IsFilterInvocation(args), expected);
    }
}

TEST(CliOptions, HelpDocumentsExitStatusesAndExamples)
{
    const std::string help = HelpText();
    // Each phrase must appear exactly, with its spaces, so realigning the table of exit statuses
    // in the help text means changing these strings too.
    for (const char* s : {"0    done", "1    bad usage", "2    bad input", "3    the job failed", "130  cancelled",
                          "Examples:", "--print-job-ticket", "job-id user title copies options [file]"})
        EXPECT_NE(help.find(s), std::string::npos) << s;
}

} // namespace
