// The filter form's job options as the print server hands them over: the
// options argument read by libcups, over the defaults of the queue's PPD
// (the installed one, with defaults changed the way lpadmin changes them).
#include "tools/xps-watermark/CupsJobOptions.h"
#include "tools/xps-watermark/CliOptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <unistd.h>

namespace fs = std::filesystem;
using namespace xpswm::cli;

namespace {

// The PPD is made by the build and read from the build directory, so it must have been generated
// before these tests run.
const std::string kPpd = std::string(XPSWM_BINARY_DIR) + "/generated/data/cups/xps-watermark.ppd";

// The job's watermark options through libcups and the PPD, then the filter
// form's checks: what main does.
ParseResult Filter(const std::string& options, const std::string& ppd = "")
{
    std::vector<JobOption> jobOptions;
    ParseResult r;
    // An empty path is passed as a null pointer, meaning that there are no queue defaults and the
    // job's options stand alone.
    if (!ReadCupsJobOptions(options, ppd.empty() ? nullptr : ppd.c_str(), jobOptions, r.error))
        return r;
    // Job number, user, title, copies and file are fixed here, and the tests compare against these
    // values.
    return ParseFilterInvocation({"7", "alice", "Quarterly report", "1", options, "job.xps"}, jobOptions);
}

// The installed PPD with *Default lines replaced, as lpadmin -o writes them.
class QueuePpd {
public:
    // Reads the whole PPD, replaces one *Default line for each entry and writes the result to a
    // file of its own. The process id keeps test programs that run side by side apart, and the
    // counter keeps objects within one program apart.
    explicit QueuePpd(const std::map<std::string, std::string>& defaults)
        : path_(fs::temp_directory_path() /
                ("xpswm-ppd-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".ppd"))
    {
        std::ifstream in(kPpd);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The pattern runs from the option's name to the end of the line; the colon and space
        // after the name keep it from matching a longer option name. A name the PPD lacks changes
        // nothing. The value serves as a regex replacement format, where a dollar sign has a
        // special meaning, so the values used here hold none.
        for (const auto& [option, value] : defaults)
            text = std::regex_replace(text, std::regex("\\*Default" + option + ": [^\n]*"),
                                      "*Default" + option + ": " + value);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before Path() can be used.
        std::ofstream(path_) << text;
    }
    // The file goes with the object, so a QueuePpd must outlive each Filter call that uses its
    // path.
    ~QueuePpd() { fs::remove(path_); }
    std::string Path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

TEST(CupsJobOptions, OptionsArgumentReadByLibcups)
{
    // Mixes the forms a job may use: single and double quotes, a bare name for true, "no" and
    // "true", and values with the Custom. prefix. Options of others, such as media and job-uuid,
    // are passed over. With no PPD given, each value comes from this string.
    const ParseResult r = Filter("media=A4 watermark-text='TOP SECRET' watermark-angle=15 watermark-frame=square "
                                 "job-uuid=urn:x watermark-font=\"DejaVu Sans\" watermark-tile "
                                 "watermark-first-page-only=no watermark-color=#0000FF watermark-size=Custom.60 "
                                 "watermark-layer=background watermark-anchor=top watermark-margin=15mm "
                                 "watermark-fields=true watermark-fit=Custom.65");
    ASSERT_TRUE(r.ok) << r.error;
    const CliOptions& o = r.options;
    EXPECT_TRUE(o.filterMode);
    EXPECT_EQ(o.jobId, "7");
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.title, "Quarterly report");
    EXPECT_EQ(o.input, "job.xps");
    // The filter form names no output file, yet the options hold a dash, just as when OUT is given
    // as a dash on the command line.
    EXPECT_EQ(o.output, "-");
    EXPECT_EQ(o.watermark.text, "TOP SECRET");
    EXPECT_EQ(o.watermark.angle, 15);
    EXPECT_EQ(o.watermark.frame, FrameKind::Square);
    EXPECT_EQ(o.watermark.font, "DejaVu Sans");
    EXPECT_TRUE(o.watermark.tile);
    EXPECT_FALSE(o.watermark.firstPageOnly);
    EXPECT_EQ(o.watermark.color, (Rgb{0, 0, 255}));
    // The prefix is taken off before the number is read: Custom.60 gives 60.
    EXPECT_EQ(o.watermark.size, 60);
    EXPECT_EQ(o.watermark.layer, "Background");
    EXPECT_EQ(o.watermark.anchor, "Top");
    // 15 mm is kept as 1500 hundredths of a millimetre.
    EXPECT_EQ(o.watermark.margin, 1500);
    EXPECT_TRUE(o.watermark.fields);
    // The fields' values are the server's arguments.
    EXPECT_EQ(o.jobId, "7");
    EXPECT_EQ(o.user, "alice");
    EXPECT_EQ(o.title, "Quarterly report");
    EXPECT_EQ(o.watermark.fit, 65);
}

TEST(CupsJobOptions, BadJobOptionsAreRefused)
{
    // An unknown name is refused when it begins with watermark-, while media=A4 above passes, so a
    // misspelt option does not go unnoticed. In the row of white space the literal stands for two
    // backslashes and an n; libcups takes one backslash away, and the remaining pair becomes a
    // line feed.
    const std::pair<const char*, const char*> rows[] = {
        {"watermark-text=''", "watermark-text: the text is empty"},
        // A ticket drops a value of white space alone: nothing would be drawn.
        {"watermark-text=\\\\n", "watermark-text: holds only white space"},
        {"watermark-angle=abc", "watermark-angle: 'abc' is not a whole number"},
        {"watermark-colour=red", "unknown job option 'watermark-colour'"},
        {"watermark-job-ticket=/etc/passwd", "unknown job option 'watermark-job-ticket'"},
        {"watermark-tile=maybe", "watermark-tile: 'maybe' is not true or false"},
        {"watermark-fields=sometimes", "watermark-fields: 'sometimes' is not true or false"},
        // The fields' user and title are the server's arguments, not the job's to say.
        {"watermark-user=mallory", "unknown job option 'watermark-user'"},
        {"watermark-title=x", "unknown job option 'watermark-title'"},
        {"watermark-color=red watermark-density=10", "exclude each other"},
    };
    for (const auto& [options, message] : rows) {
        SCOPED_TRACE(options);
        const ParseResult r = Filter(options);
        EXPECT_FALSE(r.ok);
        EXPECT_NE(r.error.find(message), std::string::npos) << r.error;
    }
}

// What a queue's defaults and a job's options make together.
struct QueueCase {
    const char* name;
    // Option names without the *Default in front, with values written as they stand in the PPD.
    std::map<std::string, std::string> queueDefaults; // *Default lines changed by lpadmin
    const char* jobOptions;
    // Empty means that the request must hold no text at all, which is not the same as an empty
    // text.
    std::optional<std::string> text;
    std::optional<int> angle;
    // True when the job itself turned the watermark off. A queue that asks for nothing also gives
    // no text, but leaves this false.
    bool off = false;
};

TEST(CupsJobOptions, JobOptionsOverTheQueueDefaults)
{
    // The 45 in many rows is the PPD's own angle, which comes along once there is a text.
    // Backslashes are halved twice, by C++ and by libcups, before the text's own escapes are read:
    // the eight written before "new" are four in the argument and two after libcups, and give one
    // in the text. The eight in the braces' row lose a further level, and the single backslash
    // left with its n is a line break.
    const QueueCase rows[] = {
        {"untouched queue, no options: nothing asked", {}, "", {}, {}},
        {"untouched queue, text from the job", {}, "watermark-text=DRAFT", "DRAFT", 45},
        {"queue default text and angle",
         {{"watermark-text", "CONFIDENTIAL"}, {"watermark-angle", "30"}},
         "",
         "CONFIDENTIAL",
         30},
        {"job over queue",
         {{"watermark-text", "CONFIDENTIAL"}, {"watermark-angle", "30"}},
         "watermark-text=COPY watermark-angle=10",
         "COPY",
         10},
        {"queue custom text", {{"watermark-text", "Custom.Top Secret"}}, "", "Top Secret", 45},
        {"queue custom angle", {{"watermark-text", "DRAFT"}, {"watermark-angle", "Custom.-75"}}, "", "DRAFT", -75},
        {"dialog's custom text", {}, "watermark-text=Custom.HELLO", "HELLO", 45},
        {"dialog's custom text in braces", {}, "watermark-text={Value=\"Two words\"}", "Two words", 45},
        {"job turns the queue's watermark off",
         {{"watermark-text", "CONFIDENTIAL"}},
         "watermark-text=none",
         {},
         {},
         true},
        {"job's off on an untouched queue", {}, "watermark-text=None watermark-angle=10", {}, {}, true},
        {"queue's off choice leaves other job options", {}, "watermark-angle=10", {}, 10},
        // The server escapes a backslash of the job's value with another.
        {"job text with a line break", {}, "watermark-text=TOP\\\\nSECRET", "TOP\nSECRET", 45},
        {"job text with a line break, quoted", {}, "watermark-text='TOP\\\\nSECRET MATTER'", "TOP\nSECRET MATTER", 45},
        {"job text with an escaped backslash before n", {}, "watermark-text=C:\\\\\\\\new", "C:\\new", 45},
        {"job text with another backslash kept", {}, "watermark-text=A\\\\tB\\\\", "A\\tB\\", 45},
        {"queue custom text with a line break", {{"watermark-text", "Custom.TOP\\nSECRET"}}, "", "TOP\nSECRET", 45},
        // The braces' form escapes its value once more.
        {"dialog's custom text with a line break",
         {},
         "watermark-text={Value=\"TOP\\\\\\\\nSECRET\"}",
         "TOP\nSECRET",
         45},
        // Braces of fields are no dialog's custom form.
        {"job text of fields",
         {},
         "watermark-text='{user} page {page}' watermark-fields=true",
         "{user} page {page}",
         45},
        {"job text of one field", {}, "watermark-text={user}-{page}", "{user}-{page}", 45},
    };
    for (const QueueCase& c : rows) {
        SCOPED_TRACE(c.name);
        // Lives until the end of the row, so the file is there while Filter reads it and is gone
        // before the next row.
        const QueuePpd ppd(c.queueDefaults);
        const ParseResult r = Filter(c.jobOptions, ppd.Path());
        ASSERT_TRUE(r.ok) << r.error;
        const WatermarkRequest& w = r.options.watermark;
        // Compares optionals, so a missing text and an empty one would not pass for each other.
        EXPECT_EQ(w.text, c.text);
        EXPECT_EQ(w.angle, c.angle);
        EXPECT_EQ(w.off, c.off);
        // Turning the watermark off drops the rest as well. In the row with watermark-text=None
        // the job also gives an angle of 10, and neither that nor the queue's defaults may remain.
        if (c.off) {
            EXPECT_FALSE(w.size || w.font || w.color || w.angle);
        }
    }
}

TEST(CupsJobOptions, EveryQueueDefaultReachesTheRequest)
{
    // Sets plain choices and Custom. values side by side. Size and fit are both given, which the
    // command line refuses as a clash; coming from a queue's defaults they must be accepted.
    const QueuePpd ppd({{"watermark-text", "CONFIDENTIAL"},
                        {"watermark-font", "Custom.DejaVu Sans"},
                        {"watermark-size", "72"},
                        {"watermark-style", "bold"},
                        {"watermark-color", "Custom.#C00000"},
                        {"watermark-position", "Custom.10,-20"},
                        {"watermark-transparency", "25"},
                        {"watermark-frame", "circle"},
                        {"watermark-tile", "True"},
                        {"watermark-first-page-only", "True"},
                        {"watermark-fields", "True"},
                        {"watermark-fit", "Custom.55"}});
    // The job asks for nothing, so each value checked below has come through the PPD.
    const ParseResult r = Filter("", ppd.Path());
    ASSERT_TRUE(r.ok) << r.error;
    const WatermarkRequest& w = r.options.watermark;
    EXPECT_EQ(w.text, "CONFIDENTIAL");
    EXPECT_EQ(w.font, "DejaVu Sans");
    EXPECT_EQ(w.size, 72);
    EXPECT_EQ(w.style, "Bold");
    // Custom.#C00000 loses its prefix and is then read as a hex colour, giving 192, 0, 0.
    EXPECT_EQ(w.color, (Rgb{0xC0, 0, 0}));
    EXPECT_EQ(w.positionX, 10);
    EXPECT_EQ(w.positionY, -20);
    EXPECT_EQ(w.transparency, 25);
    EXPECT_EQ(w.frame, FrameKind::Circle);
    EXPECT_TRUE(w.tile);
    EXPECT_TRUE(w.firstPageOnly);
    EXPECT_TRUE(w.fields);
    // The queue's size comes too; the fit replaces it.
    EXPECT_EQ(w.fit, 55);

    // A job's density replaces the queue's colour instead of clashing with it.
    const ParseResult grey = Filter("watermark-density=20", ppd.Path());
    ASSERT_TRUE(grey.ok) << grey.error;
    EXPECT_EQ(grey.options.watermark.density, 20);
    // A colour and a density both given by the job are an error, as in BadJobOptionsAreRefused.
    // Here they come from different places, so the job's density wins and the queue's colour is
    // dropped.
    EXPECT_FALSE(grey.options.watermark.color);
}

TEST(CupsJobOptions, UnreadablePpdFailsNamingIt)
{
    // No test creates a file of this name; the ones QueuePpd writes begin with xpswm-ppd-.
    const std::string missing = (fs::temp_directory_path() / "xpswm-no-such.ppd").string();
    // The option itself is good, so the unreadable PPD is the one reason to fail. The error must
    // hold the path, so that the queue concerned can be found.
    const ParseResult r = Filter("watermark-text=X", missing);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("the queue's PPD " + missing), std::string::npos) << r.error;
}

} // namespace
