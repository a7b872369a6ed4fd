/*
 * Collects a job's watermark options as name and value pairs, first from the parsed options string
 * and then from the queue's PPD. The PPD is opened and marked before the job's options are walked,
 * because a custom value is read back from the marked PPD rather than cut out of the string. The
 * job's pairs go straight to the result, while the PPD's pairs wait in a separate list until it is
 * known whether a text is in force. The parsed options and the PPD both stay open until the
 * function returns.
 */
#include "tools/xps-watermark/CupsJobOptions.h"

#include <cstring>
#include <memory>
#include <string_view>

// The PPD functions are what the server gives filters to read a queue's
// options; they are marked deprecated for clients only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/cups.h>
#include <cups/ppd.h>

namespace xpswm::cli {
namespace {

constexpr std::string_view kPrefix = "watermark-";
constexpr std::string_view kCustom = "Custom.";

// cupsFreeOptions needs the element count because the array doesn't carry one, so the deleter
// holds the count from the parse.
struct OptionsDeleter {
    int count;
    void operator()(cups_option_t* options) const { cupsFreeOptions(count, options); }
};
struct PpdDeleter {
    void operator()(ppd_file_t* ppd) const { ppdClose(ppd); }
};
using PpdPtr = std::unique_ptr<ppd_file_t, PpdDeleter>;

bool IsWatermarkName(const char* name) { return std::string_view(name).substr(0, kPrefix.size()) == kPrefix; }

// The value of a marked custom choice: its one parameter's current value.
std::string CustomValue(ppd_file_t* ppd, const char* keyword)
{
    // The parameter's type selects the member of the current value that is read. Only the first
    // parameter is looked at, and an option without a custom form or a parameter gives an empty
    // string.
    ppd_coption_t* custom = ppdFindCustomOption(ppd, keyword);
    ppd_cparam_t* param = custom ? ppdFirstCustomParam(custom) : nullptr;
    if (!param)
        return {};
    switch (param->type) {
    case PPD_CUSTOM_STRING:
    case PPD_CUSTOM_PASSWORD:
    case PPD_CUSTOM_PASSCODE:
        return param->current.custom_string ? param->current.custom_string : "";
    case PPD_CUSTOM_INT:
        return std::to_string(param->current.custom_int);
    default:
        // The other parameter types are read as a real and lose their fraction: 12.75 becomes
        // "12".
        return std::to_string(static_cast<int>(param->current.custom_real));
    }
}

// The queue's value of one PPD option, as the marking left it.
std::string MarkedValue(ppd_file_t* ppd, ppd_option_t* option)
{
    ppd_choice_t* choice = ppdFindMarkedChoice(ppd, option->keyword);
    // With no choice marked, the PPD's own default keyword stands. A marked "Custom" is only a
    // placeholder, so the value is fetched from its parameter.
    if (!choice)
        return option->defchoice;
    if (std::strcmp(choice->choice, "Custom") == 0)
        return CustomValue(ppd, option->keyword);
    return choice->choice;
}

} // namespace

bool ReadCupsJobOptions(const std::string& options, const char* ppdPath, std::vector<JobOption>& out,
                        std::string& error)
{
    out.clear();
    cups_option_t* parsed = nullptr;
    const int count = cupsParseOptions(options.c_str(), 0, &parsed);
    std::unique_ptr<cups_option_t, OptionsDeleter> own(parsed, OptionsDeleter{count});

    PpdPtr ppd;
    if (ppdPath && *ppdPath) {
        ppd.reset(ppdOpenFile(ppdPath));
        if (!ppd) {
            int line = 0;
            const ppd_status_t status = ppdLastError(&line);
            // The line number is added only when the PPD library reports one above zero. out is
            // already cleared here, so a failed call leaves no options behind.
            error = std::string("the queue's PPD ") + ppdPath + ": " + ppdErrorString(status) +
                    (line > 0 ? " (line " + std::to_string(line) + ")" : "");
            return false;
        }
        // The defaults are marked first and the job's options over them; the other way round, the
        // defaults would replace the job's choices.
        ppdMarkDefaults(ppd.get());
        cupsMarkOptions(ppd.get(), count, parsed);
    }

    bool textSet = false;
    bool jobDensity = false;
    for (int i = 0; i < count; ++i) {
        if (!IsWatermarkName(parsed[i].name))
            continue;
        std::string value = parsed[i].value;
        // A dialog's custom value ("Custom.TEXT" or "{Value=TEXT}") as the
        // PPD marked it; without the option in the PPD, the text after
        // "Custom." is the value.
        // A text of fields ("{user} ...") is no custom form: that one holds
        // a parameter's name and '='.
        const bool customForm = value.starts_with(kCustom) || (value.starts_with('{') && value.ends_with('}') &&
                                                               value.find('=') != std::string::npos);
        if (customForm && ppd && ppdFindCustomOption(ppd.get(), parsed[i].name)) {
            value = CustomValue(ppd.get(), parsed[i].name);
        } else if (value.starts_with(kCustom)) {
            value.erase(0, kCustom.size());
        }
        const std::string_view name = parsed[i].name;
        // Any job text counts as set here, even "none": the filter form has to see that value to
        // turn the watermark off.
        textSet = textSet || name == "watermark-text";
        jobDensity = jobDensity || name == "watermark-density";
        // cupsParseOptions gives a bare name the value "true", or "false" after a "no" prefix, so
        // hasValue is true for every pair.
        out.push_back({parsed[i].name, std::move(value), true});
    }
    if (!ppd)
        return true;

    std::vector<JobOption> defaults;
    bool defaultText = false;
    for (ppd_option_t* option = ppdFirstOption(ppd.get()); option; option = ppdNextOption(ppd.get())) {
        // An option the job gave is already in out, so adding the queue's default would make it a
        // duplicate.
        if (!IsWatermarkName(option->keyword) || cupsGetOption(option->keyword, count, parsed))
            continue;
        // Colour and density exclude each other in a request, so a queue colour next to a job
        // density would make a conflict the user didn't cause.
        if (jobDensity && std::string_view(option->keyword) == "watermark-color")
            continue;
        std::string value = MarkedValue(ppd.get(), option);
        if (value.empty())
            continue;
        if (std::string_view(option->keyword) == "watermark-text") {
            std::string lower = value;
            // ASCII-only lowering, independent of the locale, so "None" and "NONE" also match.
            for (char& c : lower)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            // This is reached only when the job gave no text, so both flags stay false and the
            // whole defaults list is dropped below.
            if (lower == "none")
                continue;
            defaultText = true;
        }
        defaults.push_back({option->keyword, std::move(value), true});
    }
    // For a job that gives only watermark-angle=45, a queue text "DRAFT" adds the text and the
    // other defaults to the angle; a queue text "none" leaves the angle alone in out.
    if (textSet || defaultText)
        out.insert(out.end(), defaults.begin(), defaults.end());
    return true;
}

} // namespace xpswm::cli

#pragma GCC diagnostic pop
