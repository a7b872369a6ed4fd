/*
 * Reads print tickets out of an XPS package by walking from the start part through the documents
 * to the pages. Page 0 stops at the start part's own ticket; any other number is counted across
 * the documents, and the tickets found on the way are merged over the default one, widest scope
 * first. Pipeline errors leave as ToolFailure.
 */
#include "tools/xps-ticket/JobTickets.h"

#include "pipeline/Job.h"
#include "pipeline/Package.h"
#include "pipeline/PackageXml.h"
#include "pipeline/PartName.h"
#include "platform/com/Bstr.h"
#include "tools/common/TicketMerge.h"
#include "tools/common/ToolError.h"

#include <fstream>

namespace xpswm::tools {
namespace {

// The part's print ticket, or empty when it has none.
std::string TicketOfPart(const pipeline::PackageReader& in, const std::string& part)
{
    // The first internal relationship of either print ticket type decides, and later ones are not
    // looked at. A relationship whose part is absent is an error, while no relationship at all
    // gives an empty string.
    for (const pipeline::Relationship& r : in.ReadRelationships(part)) {
        if (r.external || !pipeline::IsRelType(r.type, pipeline::kRelPrintTicket, pipeline::kRelPrintTicketOxps))
            continue;
        const pipeline::PackagePart* ticket = in.Find(r.target);
        if (!ticket)
            Fail(Cause::BadInput, part, "its print ticket " + r.target + " is missing");
        return in.ReadXmlPart(*ticket);
    }
    return {};
}

// The parts a structure element lists under `child` (DocumentReference,
// PageContent) in its Source attributes.
std::vector<std::string> Listed(const pipeline::PackageReader& in, const std::string& part, std::string_view child)
{
    const pipeline::PackagePart* p = in.Find(part);
    if (!p)
        Fail(Cause::BadInput, part, "the part is missing");
    std::vector<std::string> names;
    for (const pipeline::XmlElement& e : in.ParseXmlPart(*p).children) {
        const std::string* source = e.localName == child ? e.Attribute("Source") : nullptr;
        if (!source)
            continue;
        std::string why;
        // Source may be relative, so it is resolved against the name of the part that holds it.
        const std::optional<std::string> name = pipeline::ResolvePartReference(p->name, *source, &why);
        if (!name)
            Fail(Cause::BadInput, part, std::string(child) + " to '" + *source + "': " + why);
        names.push_back(*name);
    }
    return names;
}

// base with delta merged at scope; delta empty: base.
std::string Merge(const std::string& base, const std::string& delta, std::int32_t scope, const std::string& what)
{
    if (delta.empty())
        return base;
    std::string merged;
    Bstr errorText;
    const HRESULT hr = MergeTicketBytes(base, delta, scope, merged, errorText);
    if (FAILED(hr))
        Fail(Cause::BadInput, what, "its print ticket does not merge", hr);
    return merged;
}

} // namespace

bool LooksLikePackage(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    char magic[4] = {};
    // These bytes open an archive's first entry. An archive without entries starts differently,
    // and a file under four bytes fails the read, so both give false.
    return in.read(magic, 4) && magic[0] == 'P' && magic[1] == 'K' && magic[2] == 3 && magic[3] == 4;
}

std::string JobTicketOf(const std::string& path, std::uint64_t page, const std::string& defaultTicket)
{
    std::unique_ptr<pipeline::PackageReader> in;
    std::string sequence;
    try {
        in = pipeline::PackageReader::Open(path, pipeline::PackageLimits{});
        sequence = in->StartPart();
        const std::string jobTicket = TicketOfPart(*in, sequence);
        if (page == 0) {
            if (jobTicket.empty())
                Fail(Cause::BadInput, path, "the job has no print ticket of its own (" + sequence + " has none)");
            return jobTicket;
        }
        std::uint64_t seen = 0;
        for (const std::string& document : Listed(*in, sequence, "DocumentReference")) {
            const std::vector<std::string> pages = Listed(*in, document, "PageContent");
            // With documents of 2 and 1 pages, page 3 passes the first (3 > 0 + 2, seen becomes 2)
            // and stops at the second with index 3 - 2 - 1 = 0. seen stays below page, so the
            // subtraction cannot wrap.
            if (page > seen + pages.size()) {
                seen += pages.size();
                continue;
            }
            const std::string& pageName = pages[static_cast<std::size_t>(page - seen - 1)];
            // Each merge takes the previous result as its base, so the page's settings are applied
            // last; a part without a ticket passes the base on unchanged.
            std::string ticket = Merge(defaultTicket, jobTicket, 2, sequence);
            ticket = Merge(ticket, TicketOfPart(*in, document), 1, document);
            return Merge(ticket, TicketOfPart(*in, pageName), 0, pageName);
        }
        Fail(Cause::BadInput, path,
             "has " + std::to_string(seen) + (seen == 1 ? " page" : " pages") + ", no page " + std::to_string(page));
    } catch (const pipeline::PipelineError& e) {
        // Failures raised through Fail are of another type and pass this handler as they are.
        throw ToolFailure(FromJobFailure(e.Failure(), path));
    }
}

} // namespace xpswm::tools
