// The command line of xps-watermark: the interactive form
//
//   xps-watermark [options] IN.xps OUT.xps          ("-" for stdin/stdout)
//
// and the print-server filter form
//
//   xps-watermark job-id user title copies options [file]
//
// Parsing only checks and records; nothing here touches a file. Every value
// that comes from a user is checked here (range, syntax, UTF-8, no control
// characters), so the ticket delta built from it is always well formed.
#pragma once

#include "tools/xps-watermark/PageSelection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xpswm::cli {

enum class FrameKind { None, Circle, Square };

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// The convenience options; each is set only when it was given, so the delta
// names only what the user asked for.
struct WatermarkRequest {
    std::optional<std::string> text;  // UTF-8, not empty
    std::optional<std::string> font;  // family name
    std::optional<int> size;          // points
    std::optional<std::string> style; // ticket option: Regular, Bold, Italic, BoldItalic
    std::optional<Rgb> color;         // exclusive with density
    std::optional<int> density;       // 0..100
    std::optional<int> transparency;  // 0..100
    std::optional<int> angle;         // degrees
    std::optional<int> positionX;     // percent
    std::optional<int> positionY;     // percent
    std::optional<FrameKind> frame;
    std::optional<std::string> layer;  // ticket option: Foreground, Background
    std::optional<std::string> anchor; // ticket option: TopLeft ... BottomRight, Centre, None
    std::optional<int> margin;         // 1/100 mm, with an anchor
    std::optional<int> fit;            // percent of the line across the page, 1..100; 0: not fitted
    bool tile = false;
    bool firstPageOnly = false;
    bool fields = false; // expand {user}, {page}, ... in the text
    // The watermark turned off (the filter form's text "none"); the delta
    // then names only the feature, OFF, and every other setting is ignored.
    bool off = false;

    bool Any() const;
};

enum class Verbosity { Quiet, Normal, Verbose };

struct CliOptions {
    std::string input;  // "-": standard input
    std::string output; // "-": standard output
    std::string defaultTicketPath;
    std::string jobTicketPath;
    bool printDefaultTicket = false;
    bool printJobTicket = false;
    bool help = false;
    bool remove = false;  // take this tool's watermarks off instead
    PageSelection pages;  // empty: every page
    bool explain = false; // say what each page gets instead (no OUT)
    Verbosity verbosity = Verbosity::Normal;
    WatermarkRequest watermark;
    unsigned threads = 0; // --threads, watermark-threads; 0: the pipeline's default

    // What the fields say of the job: the filter form's arguments, or
    // --user and --title (empty: the login name, the input's file name).
    std::string user;
    std::string title;

    // The print-server filter form.
    bool filterMode = false;
    std::string jobId;
};

struct ParseResult {
    bool ok = false;
    std::string error; // one line naming the option and the reason
    CliOptions options;
};

// argv without the program name.
ParseResult ParseCommandLine(const std::vector<std::string>& args);

// The job options of the filter form, as read from the server's options
// argument and the queue's PPD (CupsJobOptions.h); a bare boolean name has
// no value.
struct JobOption {
    std::string name;
    std::string value;
    bool hasValue = false;
};

// Five or six arguments whose first is a job number.
bool IsFilterInvocation(const std::vector<std::string>& args);
// jobOptions are the watermark- options read from args[4]; others are
// ignored. The text "none" (any case) turns the watermark off.
ParseResult ParseFilterInvocation(const std::vector<std::string>& args, const std::vector<JobOption>& jobOptions);

// Value checkers shared by both forms; each returns an empty string or the
// reason the value is refused.
std::string CheckText(std::string_view value);
std::string ParseColor(std::string_view value, Rgb& out);

// A job option's text as the filter form takes it: a job option cannot
// easily carry a line feed, so the two characters \n start a new line and
// \\ stands for one backslash; any other backslash is kept.
std::string FilterModeText(std::string_view value);
std::string ParsePercent(std::string_view value, int& out);
std::string ParseInteger(std::string_view value, long long lo, long long hi, int& out);

std::string UsageLine();
std::string HelpText();

} // namespace xpswm::cli
