/*
 * Finds and removes an earlier run's watermark from the input, and passes print tickets through
 * the caller's hook. A small tag scanner drives the watermark half: FindOwnWatermarkParts scans
 * the package for dictionaries of the expected shape and records their keys, and
 * TakeOffOwnWatermark later uses those keys to cut page markup and drop relationships, so the
 * search has to come first. The ticket half shares only the JobContext with it. There, a map from
 * ticket name to content keeps two parts from giving one name different bytes.
 */
#include "pipeline/JobAdjustments.h"

#include "pipeline/JobContext.h"
#include "pipeline/PartName.h"
#include "platform/com/ComPtr.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace pipeline {
namespace {

// Compared byte for byte with the x:Key in the dictionary. The same text stands inside kOwnFill,
// so the two have to change together.
constexpr std::string_view kOwnKey = "QXdmWatermarkKey";
constexpr std::string_view kOwnFill = "{StaticResource QXdmWatermarkKey}";
constexpr std::string_view kOwnDictionaryPrefix = "/qxwatermark_rd_"; // as a part name key

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The name and the attribute values are views into the scanned markup, so a Tag must not outlive
// that text. Values are not unescaped.
struct Tag {
    enum Kind { Start, End, Empty } kind = Start;
    std::string_view name;
    std::size_t begin = 0, end = 0;                                        // bytes of the tag
    std::vector<std::pair<std::string_view, std::string_view>> attributes; // values as written

    // The pointer leads into this Tag's own vector and is null when the attribute is missing. If a
    // name is repeated, the first one is returned.
    const std::string_view* Attribute(std::string_view n) const
    {
        for (const auto& [k, v] : attributes)
            if (k == n)
                return &v;
        return nullptr;
    }
};

// The tags of markup in order, with their byte ranges; comments, processing
// instructions and CDATA sections are stepped over. False when it meets what
// this reader does not take (a document type declaration, a tag it cannot
// read); onTag returns false to stop early.
//
//   tag       = "<" ["/"] name *(S attribute) [S] ["/"] ">"
//   attribute = name [S] "=" [S] ( '"' *not-'"' '"' / "'" *not-"'" "'" )
template <class F>
bool ForEachTag(std::string_view x, F&& onTag)
{
    std::size_t i = 0;
    while ((i = x.find('<', i)) != std::string_view::npos) {
        // Moves i past the closing mark, or fails when there is none. The search starts behind the
        // opening mark, so in "<!-->" the dashes of the opening are not taken for the end as well.
        auto skipTo = [&](std::string_view open, std::string_view close) {
            std::size_t e = x.find(close, i + open.size());
            if (e == std::string_view::npos)
                return false;
            i = e + close.size();
            return true;
        };
        if (x.substr(i, 4) == "<!--") {
            if (!skipTo("<!--", "-->"))
                return false;
            continue;
        }
        if (x.substr(i, 9) == "<![CDATA[") {
            if (!skipTo("<![CDATA[", "]]>"))
                return false;
            continue;
        }
        if (x.substr(i, 2) == "<?") {
            if (!skipTo("<?", "?>"))
                return false;
            continue;
        }
        // Has to come after the comment and CDATA tests, because those also begin with "<!".
        if (x.substr(i, 2) == "<!")
            return false;
        Tag t;
        t.begin = i;
        std::size_t p = i + 1;
        const bool closing = p < x.size() && x[p] == '/';
        if (closing)
            ++p;
        std::size_t n = p;
        while (n < x.size() && !IsSpace(x[n]) && x[n] != '>' && x[n] != '/' && x[n] != '=')
            ++n;
        // An empty name, as in "< a" or "</>", ends the scan as unreadable.
        if (n == p)
            return false;
        t.name = x.substr(p, n - p);
        p = n;
        for (;;) {
            while (p < x.size() && IsSpace(x[p]))
                ++p;
            if (p >= x.size())
                return false;
            if (x[p] == '>') {
                t.kind = closing ? Tag::End : Tag::Start;
                ++p;
                break;
            }
            // A slash counts only directly before ">" and not in an end tag: "<a/>" is read, "<a /
            // >" and "</a/>" are refused.
            if (x[p] == '/') {
                if (closing || p + 1 >= x.size() || x[p + 1] != '>')
                    return false;
                t.kind = Tag::Empty;
                p += 2;
                break;
            }
            if (closing)
                return false;
            const std::size_t a = p;
            while (p < x.size() && !IsSpace(x[p]) && x[p] != '=' && x[p] != '>' && x[p] != '/')
                ++p;
            if (p == a)
                return false;
            const std::string_view attribute = x.substr(a, p - a);
            while (p < x.size() && IsSpace(x[p]))
                ++p;
            if (p >= x.size() || x[p] != '=')
                return false;
            ++p;
            while (p < x.size() && IsSpace(x[p]))
                ++p;
            if (p >= x.size() || (x[p] != '"' && x[p] != '\''))
                return false;
            const char quote = x[p++];
            // Only the quote that opened the value closes it, so a ">", a "/" or the other kind of
            // quote inside a value does not end the tag.
            const std::size_t e = x.find(quote, p);
            if (e == std::string_view::npos)
                return false;
            t.attributes.emplace_back(attribute, x.substr(p, e - p));
            p = e + 1;
        }
        t.end = p;
        // Stopping early also returns true. A caller that stops because of a mismatch must keep
        // that verdict itself, as IsOwnDictionary does with ok.
        if (!onTag(t))
            return true;
        i = p;
    }
    return true;
}

// "/" + the 36 characters of a GUID + ".odttf", as the filter names its fonts.
bool IsOwnFontName(std::string_view key)
{
    if (key.size() != 1 + 36 + 6 || key.front() != '/' || !key.ends_with(".odttf"))
        return false;
    for (std::size_t i = 1; i <= 36; ++i) {
        const char c = key[i];
        // A GUID is grouped 8-4-4-4-12. With the slash at index 0 the first eight digits fill 1 to
        // 8, which puts the dashes at 9, 14, 19 and 24.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

// A dictionary the filter wrote: one VisualBrush keyed kOwnKey; fontUris
// receives the FontUri of its Glyphs.
bool IsOwnDictionary(std::string_view x, std::vector<std::string>* fontUris)
{
    // depth is the number of elements open before the current tag: 0 for the root, 1 for its
    // children. fontUris may already hold entries when the answer is false, so use it only on
    // true.
    int depth = 0, brushes = 0;
    bool ok = true;
    const bool read = ForEachTag(x, [&](const Tag& t) {
        if (t.kind == Tag::End) {
            --depth;
            return true;
        }
        if (depth == 0) {
            ok = t.name == "ResourceDictionary" && t.kind == Tag::Start;
        } else if (depth == 1) {
            const std::string_view* key = t.Attribute("x:Key");
            // The count is raised only once name and key fit, and a second such brush makes it 2
            // and fails. The final test for exactly 1 refuses a dictionary with no brush.
            ok = t.name == "VisualBrush" && key && *key == kOwnKey && ++brushes == 1;
        } else if (t.name == "Glyphs") {
            if (const std::string_view* uri = t.Attribute("FontUri"))
                fontUris->emplace_back(*uri);
        }
        if (t.kind == Tag::Start)
            ++depth;
        return ok;
    });
    return read && ok && depth == 0 && brushes == 1;
}

// Sizes the buffer by the part's recorded size and reads until it is full or a read yields
// nothing, then trims it to the bytes that really arrived.
std::string ReadWhole(const JobContext& job, const PackagePart& part)
{
    PartReader reader(*job.in, part);
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(part.size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::size_t k = reader.Read(bytes.data() + done, bytes.size() - done);
        if (k == 0)
            break;
        done += k;
    }
    bytes.resize(done);
    return bytes;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
std::string FileNameOf(const std::string& name) { return name.substr(name.rfind('/') + 1); }

std::string ReadTicket(PartCore& ticket, const ComPtr<IUnknown>& object)
{
    ComPtr<IPartBase> part;
    ComPtr<IPrintReadStream> stream;
    // A failure here or in GetStream is not thrown at once: it stays in hr, skips ReadBytes and
    // reaches the one throw inside the loop, before the stream is used.
    HRESULT hr = QueryInterfaceAs(object.Get(), part.Put());
    if (SUCCEEDED(hr))
        hr = part->GetStream(stream.Put());
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ULONG read = 0;
        BOOL eof = FALSE;
        if (SUCCEEDED(hr))
            hr = stream->ReadBytes(buffer, sizeof buffer, &read, &eof);
        if (FAILED(hr))
            throw PipelineError(hr, FailureKind::Io, ticket.name, "cannot read the print ticket");
        bytes.append(buffer, read);
        // Checked after every chunk, so an oversized ticket is refused soon after it passes the
        // limit, not once it has been read whole.
        if (bytes.size() > ticket.job->settings.limits.maxTicketSize)
            ThrowBadInput(kHrTooLarge, ticket.name, "print ticket too large");
        if (eof || read == 0)
            return bytes;
    }
}

// A ticket name of its own for a part whose ticket cannot keep the one it has.
std::string FreshTicketName(JobContext& job, const TicketSite& site)
{
    const std::string base = site.owner == TicketOwner::Page ? "/Metadata/Page" + std::to_string(site.page) + "_PT"
                             : site.owner == TicketOwner::Document
                                 ? "/Metadata/Document" + std::to_string(site.document) + "_PT"
                                 : std::string("/Metadata/Job_PT");
    std::string name = base + ".xml";
    // Tries the plain name first, then numbers from 2: "/Metadata/Page3_PT.xml",
    // "/Metadata/Page3_PT_2.xml". A name is taken if the input has it, a new part claimed it or a
    // ticket was handed out under it. The insert below claims the result at once.
    for (int n = 2;
         job.in->Find(name) || job.newParts.count(PartNameKey(name)) || job.ticketsHandedOut.count(PartNameKey(name));
         ++n)
        name = base + "_" + std::to_string(n) + ".xml";
    job.newParts.insert(PartNameKey(name));
    return name;
}

} // namespace

// Cuts each Canvas directly under FixedPage that holds nothing but one resources element naming an
// own dictionary, followed by one or more Paths filled with the own brush. Returns nullopt when
// there is nothing to cut or the markup cannot be read to its end, so the caller keeps the page's
// content as it was.
std::optional<std::string> StripOwnWatermarkMarkup(std::string_view markup, const std::string& pageName,
                                                   const std::function<bool(const std::string& key)>& isOwnDictionary)
{
    struct Cut {
        std::size_t begin, end;
    };
    std::vector<Cut> cuts;
    int depth = 0;
    bool fixedPage = false;
    // The Canvas child of FixedPage being looked at.
    bool inCanvas = false, matches = false, resources = false, dictionary = false;
    int paths = 0;
    std::size_t canvasBegin = 0;
    const bool read = ForEachTag(markup, [&](const Tag& t) {
        if (t.kind == Tag::End) {
            --depth;
            // depth was just lowered, so 1 means the Canvas itself has closed. Only here is it
            // known that nothing foreign followed the Paths.
            if (inCanvas && depth == 1) {
                if (matches && dictionary && paths > 0)
                    cuts.push_back({canvasBegin, t.end});
                inCanvas = false;
            }
            return true;
        }
        if (depth == 0) {
            fixedPage = t.name == "FixedPage";
        } else if (depth == 1) {
            if (fixedPage && t.name == "Canvas" && t.kind == Tag::Start) {
                inCanvas = matches = true;
                resources = dictionary = false;
                paths = 0;
                canvasBegin = t.begin;
            }
        } else if (inCanvas && depth == 2) {
            const std::string_view* fill = t.Attribute("Fill");
            // The resources element must be the first child and the only one of its kind, and a
            // Path must be self-closing. Any other child clears matches, which leaves the whole
            // Canvas in the page.
            if (t.name == "Canvas.Resources" && t.kind == Tag::Start && !resources && paths == 0)
                resources = true;
            else if (t.name == "Path" && t.kind == Tag::Empty && resources && fill && *fill == kOwnFill)
                ++paths;
            else
                matches = false;
        } else if (inCanvas && depth == 3) {
            // Any start tag at depth 2 other than the accepted Canvas.Resources has already
            // cleared matches, so a dictionary found here counts only inside that element.
            const std::string_view* source = t.Attribute("Source");
            std::optional<std::string> target =
                source ? ResolvePartReference(pageName, *source, nullptr) : std::nullopt;
            if (t.name == "ResourceDictionary" && t.kind == Tag::Empty && !dictionary && target &&
                isOwnDictionary(PartNameKey(*target)))
                dictionary = true;
            else
                matches = false;
        } else if (inCanvas) {
            matches = false;
        }
        if (t.kind == Tag::Start)
            ++depth;
        return true;
    });
    // Cuts already collected are dropped too if the scan failed or elements were left open, since
    // their byte ranges rest on the depth count.
    if (!read || cuts.empty() || depth != 0)
        return std::nullopt;
    std::string out;
    out.reserve(markup.size());
    std::size_t at = 0;
    // The cuts are in document order and do not overlap, so one pass copies the gaps. With 50
    // bytes and a cut from 10 to 30, bytes 0 to 9 and 30 to 49 remain.
    for (const Cut& c : cuts) {
        out.append(markup.substr(at, c.begin - at));
        at = c.end;
    }
    out.append(markup.substr(at));
    return out;
}

void FindOwnWatermarkParts(JobContext& job)
{
    if (!job.settings.takeOffOwnWatermark)
        return;
    const PackageReader& in = *job.in;
    for (const PackagePart& part : in.Parts()) {
        const std::string key = PartNameKey(part.name);
        // Cheap tests on name, type and size come before the part is read. The search for a second
        // slash admits only parts in the package root, and a part over the XML limit is passed
        // over instead of failing the job.
        if (!key.starts_with(kOwnDictionaryPrefix) || !key.ends_with(".xml") || key.find('/', 1) != std::string::npos ||
            in.ContentTypeOf(part.name) != kCtResourceDictionary || part.size > in.Limits().maxXmlPartSize)
            continue;
        std::vector<std::string> fontUris;
        if (!IsOwnDictionary(in.ReadXmlPart(part), &fontUris))
            continue;
        // The dictionary goes into both sets: the first decides which Canvas is cut, the second,
        // which also takes the fonts, decides which page relationships may go.
        job.ownWatermarkDictionaries.insert(key);
        job.ownWatermarkParts.insert(key);
        for (const std::string& uri : fontUris) {
            std::optional<std::string> font = ResolvePartReference(part.name, uri, nullptr);
            if (!font)
                continue;
            const std::string fontKey = PartNameKey(*font);
            // The reference alone is not enough: the font must carry a GUID name, exist in the
            // input and have a font content type. Otherwise it is left out of the set and stays
            // with the pages.
            if (IsOwnFontName(fontKey) && in.Find(fontKey) &&
                ResourceKindOf(in.ContentTypeOf(fontKey)) == PartKind::Font)
                job.ownWatermarkParts.insert(fontKey);
        }
    }
}

void TakeOffOwnWatermark(PartCore& page)
{
    JobContext& job = *page.job;
    if (job.ownWatermarkParts.empty() || !page.input)
        return;
    auto own = [&](const Relationship& r) {
        return !r.external && IsRelType(r.type, kRelRequiredResource, kRelRequiredResourceOxps) &&
               job.ownWatermarkParts.count(PartNameKey(r.target));
    };
    LoadRels(page);
    // Most of the cost is reading the page, so a page with no relationship to a recorded part
    // leaves before that.
    if (std::none_of(page.rels.begin(), page.rels.end(), own))
        return;

    const std::string markup = ReadWhole(job, *page.input);
    std::optional<std::string> stripped = StripOwnWatermarkMarkup(
        markup, page.name, [&](const std::string& key) { return job.ownWatermarkDictionaries.count(key) != 0; });
    // When nothing was cut, the full markup is searched below, so parts that an unrecognised
    // Canvas still names are kept.
    const std::string_view rest = stripped ? std::string_view(*stripped) : std::string_view(markup);

    // A part of the earlier watermark that the page still names (by its file
    // name, however the reference is written) stays with the page.
    std::set<std::string> gone;
    for (const Relationship& r : page.rels) {
        if (own(r) && rest.find(FileNameOf(r.target)) == std::string_view::npos)
            gone.insert(PartNameKey(r.target));
    }
    if (!gone.empty()) {
        // Relationships and resource objects are filtered by the same set, so the two lists keep
        // agreeing on what the page uses.
        std::erase_if(page.rels, [&](const Relationship& r) { return own(r) && gone.count(PartNameKey(r.target)); });
        std::erase_if(page.resources,
                      [&](const ComPtr<IUnknown>& p) { return gone.count(PartNameKey(CoreOf(p.Get())->name)) != 0; });
        page.relsChanged = true;
    }
    // Independent of the block above: a page may lose an unused relationship without any cut, and
    // then its content stays and it is not counted.
    if (stripped) {
        page.source = job.spool->Append(stripped->data(), stripped->size());
        ++job.pagesTakenOff;
    }
}

// Must see parts one after another, since the outcome for a shared ticket depends on what was
// handed out before. Say pages 1 to 3 share T.xml and the hook returns A, B and nothing: page 1
// keeps the name T.xml with A, page 2 gets B under a fresh name, and page 3 gets the old bytes
// under another.
void AdjustTicket(PartCore& part, const TicketSite& site)
{
    JobContext& job = *part.job;
    if (!job.settings.adjustTicket)
        return;
    PartCore* ticket = part.ticket ? CoreOf(part.ticket.Get()) : nullptr;
    std::optional<std::string> current;
    if (ticket)
        current = ReadTicket(*ticket, part.ticket);
    std::optional<std::string> next;
    try {
        next = job.settings.adjustTicket(site, current ? &*current : nullptr);
    } catch (const PipelineError& e) {
        // Named after the ticket, which the hook does not know.
        const JobFailure& f = e.Failure();
        throw PipelineError(f.hr, f.kind, ticket ? ticket->name : part.name, f.reason);
    } catch (const std::exception& e) {
        ThrowBadInput(kHrBadData, ticket ? ticket->name : part.name,
                      std::string("cannot adjust the print ticket: ") + e.what());
    }
    if (next && next->empty()) {
        if (ticket) {
            // Only a ticket that exists in the input is noted as dropped; one made during the job
            // has no input part to account for.
            if (job.in->Find(ticket->name))
                job.droppedTickets.insert(PartNameKey(ticket->name));
            part.ticket = ComPtr<IUnknown>();
            part.ticketChanged = true;
        }
        return;
    }
    // A name holds one content in the output: parts sharing a ticket that
    // comes out different for them get names of their own.
    std::string name;
    if (ticket) {
        const std::string key = PartNameKey(ticket->name);
        // What the name holds when the ticket is kept: the input's bytes, or
        // those spooled for it (the merged job ticket).
        const std::optional<std::string> kept = ticket->content ? current : std::nullopt;
        const auto it = job.ticketsHandedOut.find(key);
        // An unchanged ticket normally returns here untouched. If its name already went out with
        // other content, the current bytes become the replacement, and the empty name leads to a
        // fresh one below.
        if (!next) {
            if (it == job.ticketsHandedOut.end()) {
                job.ticketsHandedOut.emplace(key, kept);
                return;
            }
            if (it->second == kept)
                return;
            next = current;
        } else if (it == job.ticketsHandedOut.end() || it->second == next) {
            name = ticket->name;
        }
    } else if (!next) {
        return;
    }
    if (name.empty())
        name = FreshTicketName(job, site);
    // New bytes under the old name leave the flag alone; it is set when the part had no ticket or
    // its ticket now has another name.
    if (!ticket || name != ticket->name)
        part.ticketChanged = true;
    job.ticketsHandedOut[PartNameKey(name)] = *next;
    part.ticket = MakeTicketFromBytes(part.job, name, *next);
}

} // namespace pipeline
