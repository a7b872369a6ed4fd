// xps-ticket: merges print tickets and answers the keyword queries the
// watermark filter makes, for people who write tickets and for tests.
//
//   xps-ticket merge BASE DELTA [--scope job|document|page]
//   xps-ticket query TICKET FEATURE [--sub SUBFEATURE | --property NAME | --integer NAME] [--page N]
//
// A ticket may also be an XPS job: its own job ticket, or with --page N the
// effective ticket of its page N.
//
// Success prints the merged ticket or the answer and exits 0; a failure is
// one line on standard error and the exit status of its cause
// (tools/common/ToolError.h).
#include "platform/com/Apartment.h"
#include "platform/com/Bstr.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Stream.h"
#include "tools/common/Files.h"
#include "tools/common/Signals.h"
#include "tools/common/ToolError.h"
#include "tools/xps-ticket/JobTickets.h"
#include "tools/xps-watermark/JobTicket.h"
#include "xps/filter/CXDException.h"
#include "xps/filter/ticket/TicketDocument.h"
#include "xps/filter/ticket/TicketMerger.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tools = xpswm::tools;
using tools::Cause;

namespace {

constexpr const char* kUsage =
    "usage: xps-ticket merge BASE DELTA [--scope job|document|page]\n"
    "       xps-ticket query TICKET FEATURE [--sub SUBFEATURE | --property NAME | --integer NAME] [--page N]\n";

// The text starts with a line break, which leaves a blank line after kUsage when --help prints the
// two together.
constexpr const char* kHelp = R"(
Merges a print ticket delta into a base ticket, or answers the keyword
queries the watermark filter makes of a ticket.

  merge BASE DELTA        print the merged ticket (scope: job by default)
  query TICKET FEATURE    print the selected option of a feature
    --sub SUBFEATURE      ... of a sub-feature anywhere below it
    --property NAME       ... the value of a scored property below it
    --integer NAME        ... that value, which must be a whole number
    --page N              with an XPS job as TICKET: the effective ticket of
                          its page N (the device's default ticket, the job's,
                          the document's and the page's merged), instead of
                          the job's own ticket

A TICKET, BASE or DELTA may be an XPS job (.xps): its job ticket is used.

Keywords are the device's private ones; they may be written with their
prefix (qxdm:PageQXdmWatermark) or without (PageQXdmWatermark).

Exit status:
  0    done
  1    bad usage
  2    a ticket was refused, or it does not hold what was asked
  3    the tool failed

Examples:
  xps-ticket merge default.xml delta.xml --scope page
  xps-ticket query merged.xml PageQXdmWatermark --sub PageQXdmWatermarkTextFontStyle
  xps-ticket query merged.xml qxdm:PageQXdmWatermarkAngle --integer Ref
  xps-ticket query job.xps PageQXdmWatermark --page 2
)";

// Does not return, so the checks below need no else branch. The subject is empty, and the message
// is then the reason alone.
[[noreturn]] void Usage(const std::string& why) { tools::Fail(Cause::Usage, "", why); }

// A memory stream holding a ticket file's bytes, or the ticket of an XPS
// job (page 0: its job ticket), positioned at 0.
ComPtr<IStream> FileStream(const std::string& path, std::uint64_t page = 0)
{
    // The content decides, not the extension, so an XPS job under another name is still read as
    // one.
    const bool job = tools::LooksLikePackage(path);
    // page 0 means that no page was asked for. A page of a plain ticket is a fault of the command
    // line, hence status 1 and not 2.
    if (page && !job)
        Usage("--page: " + path + " is not an XPS job");
    // The built-in default ticket matters only for a page above 0, where it is the base of the
    // merges.
    const std::string bytes =
        job ? tools::JobTicketOf(path, page, xpswm::cli::BuiltInDefaultTicket()) : tools::ReadTicketFile(path);
    ComPtr<IStream> stream;
    const HRESULT hr = CreateStreamOnBytes(bytes.data(), bytes.size(), stream.Put());
    if (FAILED(hr))
        tools::Fail(Cause::Failed, path, "cannot hold the file in memory", hr);
    return stream;
}

// "MergePrintTicket IXMLDOMParseError: (ErrCode)<hex> (Reason)<reason>\n"
// becomes "<reason>".
std::string ParseReason(const Bstr& errorText)
{
    std::string text = errorText.Utf8();
    // 8 is the length of "(Reason)". A text without that mark is kept whole and loses only the
    // blanks and line breaks at its end.
    if (const std::size_t at = text.find("(Reason)"); at != std::string::npos)
        text = text.substr(at + 8);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// A keyword as the queries take it: the device's private prefix may be
// written; any other prefix names a keyword they cannot reach.
std::string Keyword(std::string_view name)
{
    // One prefix is removed, so "qxdm:" alone is caught as empty, and "psk:Color" or "qxdm:a:b" by
    // the colon that is left.
    if (name.substr(0, 5) == "qxdm:")
        name.remove_prefix(5);
    if (name.empty())
        Usage("a keyword name is empty");
    if (name.find(':') != std::string_view::npos)
        Usage("'" + std::string(name) +
              "': only the device's private keywords can be asked for, with the prefix qxdm: or none");
    return std::string(name);
}

// Checks the whole command line before it opens a file, then loads both tickets, merges them in
// memory and prints the result once it is complete.
int Merge(const std::vector<std::string>& args)
{
    // args[0] is the command itself: 3 entries are merge BASE DELTA, and 5 add --scope with its
    // value.
    if (args.size() != 3 && args.size() != 5)
        Usage("merge needs BASE and DELTA");
    std::int32_t scope = 2;
    if (args.size() == 5) {
        if (args[3] != "--scope")
            Usage("unknown option '" + args[3] + "'");
        if (args[4] == "job")
            scope = 2;
        else if (args[4] == "document")
            scope = 1;
        else if (args[4] == "page")
            scope = 0;
        else
            Usage("--scope: '" + args[4] + "' is not one of job, document, page");
    }
    // Either argument may be an XPS job; FileStream then supplies its job ticket.
    ComPtr<IStream> base = FileStream(args[1]);
    ComPtr<IStream> delta = FileStream(args[2]);
    ComPtr<IStream> output;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, output.Put());
    if (FAILED(hr))
        tools::Fail(Cause::Failed, "", "cannot make a memory stream", hr);
    Bstr errorText;
    // The merger's result comes back through ComBoundary in hr, and its code tells below which of
    // the two files to name.
    hr = ComBoundary([&] { return MergeAndValidate(base.Get(), delta.Get(), scope, output.Get(), errorText.Put()); });
    // This code is about the base, so the message names args[1]; the next one names the delta,
    // args[2]. Both have to be tested before the general FAILED, which would otherwise report them
    // as a refused merge.
    if (hr == E_PRINTTICKET_FORMAT)
        tools::Fail(Cause::BadInput, args[1],
                    "does not load as a print ticket" + (errorText.Empty() ? "" : ": " + ParseReason(errorText)), hr);
    if (hr == E_DELTA_PRINTTICKET_FORMAT)
        tools::Fail(Cause::BadInput, args[2],
                    "does not load as a print ticket delta" + (errorText.Empty() ? "" : ": " + ParseReason(errorText)),
                    hr);
    if (FAILED(hr))
        tools::Fail(Cause::BadInput, args[2],
                    "the merge refused the delta" + (errorText.Empty() ? "" : ": " + ParseReason(errorText)), hr);
    // data points into the stream's memory, so output has to stay alive until the string below is
    // made from it.
    const BYTE* data = nullptr;
    ULONGLONG size = 0;
    hr = GetMemoryStreamBytes(output.Get(), &data, &size);
    if (FAILED(hr))
        tools::Fail(Cause::Failed, "", "cannot read the merged ticket", hr);
    // The ticket goes out byte for byte, without a line break added, so that it can be used as a
    // file again.
    tools::WriteStandardOutput(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
    return 0;
}

// A whole number as the ticket writes it: blanks around, one sign, digits.
bool ParseWholeNumber(std::string_view text, long long& out)
{
    while (!text.empty() &&
           (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    // from_chars takes a minus sign but no plus, so a leading plus is removed first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be used up, so "12 pt" is refused at the blank. The range runs from the
    // lowest signed to the highest unsigned 32-bit value: 4294967295 passes and 4294967296 does
    // not.
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && out >= -2147483648LL &&
           out <= 4294967295LL;
}

// Splits off --page, checks the options and keywords, loads the ticket and asks one question of
// it. The answer is printed at the very end, so a failure leaves standard output empty.
int Query(const std::vector<std::string>& all)
{
    // Positional TICKET FEATURE, then at most one query option and --page.
    std::vector<std::string> args;
    std::uint64_t page = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // --page may stand anywhere after the command. It is taken out together with its number,
        // so the positions checked below do not depend on it; if it is given twice, the last
        // number counts.
        if (all[i] != "--page") {
            args.push_back(all[i]);
            continue;
        }
        if (i + 1 == all.size())
            Usage("--page needs a page number");
        const std::string& n = all[++i];
        const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), page);
        // "2x" leaves a rest, and "-1" is no unsigned number. 0 is refused because FileStream
        // takes it to mean that no page was asked for.
        if (ec != std::errc() || end != n.data() + n.size() || page == 0)
            Usage("--page: '" + n + "' is not a page number (1, 2, ...)");
    }
    // With --page gone, 3 entries are query TICKET FEATURE, and 5 add one option and its name. 4
    // entries are an option without a name, or a stray word.
    if (args.size() != 3 && args.size() != 5)
        Usage(args.size() < 3 ? "query needs TICKET and FEATURE" : "query takes one of --sub, --property, --integer");
    const std::string mode = args.size() == 5 ? args[3] : "";
    if (!mode.empty() && mode != "--sub" && mode != "--property" && mode != "--integer")
        Usage("unknown option '" + mode + "'");
    const std::string& path = args[1];
    const std::string featureName = Keyword(args[2]);
    // The keywords are checked before the file is read, so a misspelt prefix is reported as bad
    // usage even when the ticket is also at fault.
    const std::string otherName = mode.empty() ? std::string() : Keyword(args[4]);

    ComPtr<IStream> stream = FileStream(path, page);
    ComPtr<IXMLDOMDocument2> dom;
    Bstr errorText;
    // dom receives the parsed ticket; errorText may stay empty on a failure, and the message then
    // ends without a reason.
    HRESULT hr = LoadTicketFromStream(stream.Get(), dom.Put(), errorText.Put());
    if (FAILED(hr))
        tools::Fail(Cause::BadInput, path,
                    "does not load as a print ticket" + (errorText.Empty() ? "" : ": " + ParseReason(errorText)), hr);

    Bstr feature = Bstr::FromUtf8(featureName);
    Bstr other = Bstr::FromUtf8(otherName);
    Bstr text;
    // The lambda gives back the result of the query, so one hr covers the three kinds and is
    // sorted out below.
    hr = ComBoundary([&] {
        TicketDocument ticket(dom.Get(), u"PrintTicket");
        if (mode.empty())
            return ticket.GetFeatureOption(feature, text.Put());
        if (mode == "--sub")
            return ticket.GetSubFeatureOption(feature, other, text.Put());
        // --property and --integer share this query; --integer differs only in the check of the
        // answer further down.
        return ticket.GetScoredPropertyValue(feature, other, text.Put());
    });
    // The ticket is readable but lacks what was asked for. The message says which kind of keyword
    // was not found and where, since the code alone does not.
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
        std::string what = "no feature " + featureName;
        if (mode == "--sub")
            what = "no sub-feature " + otherName + " (with a named option) below the feature " + featureName;
        else if (!mode.empty())
            what = "no scored property " + otherName + " with a value below the feature " + featureName;
        tools::Fail(Cause::BadInput, path, what, hr);
    }
    // The queries call a present option without a name an invalid argument;
    // a parameter's feature has one, its value under the scored property Ref.
    if (hr == E_INVALIDARG && mode.empty())
        tools::Fail(
            Cause::BadInput, path,
            "the feature " + featureName + " has an option without a name (a parameter's value: --property Ref)", hr);
    // Catches what the two cases above did not explain, so it has to come after them.
    if (FAILED(hr))
        tools::Fail(Cause::BadInput, path, "the query failed", hr);
    std::string answer = text.Utf8();
    if (mode == "--integer") {
        long long n = 0;
        if (!ParseWholeNumber(answer, n))
            tools::Fail(Cause::BadInput, path,
                        otherName + " of " + featureName + " is '" + answer + "', not a whole number");
        // Prints the number in its plain form: " +045 " in the ticket comes out as "45".
        answer = std::to_string(n);
    }
    tools::WriteStandardOutput(answer + "\n");
    return 0;
}

// Picks the command. Help is answered before COM is started, so it does not depend on that.
int Run(const std::vector<std::string>& args)
{
    if (args.empty())
        Usage("merge or query?");
    if (args[0] == "--help" || args[0] == "-h") {
        tools::WriteStandardOutput(std::string(kUsage) + kHelp);
        return 0;
    }
    // The apartment has to outlive the COM pointers. Merge and Query hold theirs in their own
    // frames, so those are released before this scope ends.
    const ApartmentScope apartment;
    if (FAILED(apartment.Result()))
        tools::Fail(Cause::Failed, "", "cannot start COM", E_UNEXPECTED);
    if (args[0] == "merge")
        return Merge(args);
    if (args[0] == "query")
        return Query(args);
    // Usage does not return, which is why no value follows.
    Usage("unknown command '" + args[0] + "'");
}

} // namespace

int main(int argc, char** argv)
{
    tools::WatchCancelSignals();
    // Leaves out the program name. With argc 0 both ends are argv, and the list is empty rather
    // than out of range.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        // ToolFailure is itself a std::exception, so its handler has to come first; in the other
        // one its cause, and with it the exit status, would be lost.
        return Run(args);
    } catch (const tools::ToolFailure& f) {
        std::fprintf(stderr, "xps-ticket: %s\n", f.Error().Message().c_str());
        // The usage lines follow only a bad command line; for a refused ticket they would hide the
        // reason.
        if (f.Error().cause == Cause::Usage)
            std::fputs(kUsage, stderr);
        return tools::ExitStatus(f.Error().cause);
    } catch (const std::exception& e) {
        // Anything else that was thrown, such as a failed allocation, carries no cause and ends as
        // a failure of the tool, with status 3.
        std::fprintf(stderr, "xps-ticket: %s\n", e.what());
        return tools::ExitStatus(Cause::Failed);
    }
}
