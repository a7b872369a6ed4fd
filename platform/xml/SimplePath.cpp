// The location paths tickets are queried with, walked directly over the
// tree: libxml2's evaluator spends most of a ticket query copying every
// candidate's name attribute to compare it.
#include "platform/xml/SimplePath.h"

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <memory>
#include <new>
#include <unordered_set>

namespace xmlengine {

namespace {

// ASCII only, and without ':', so a prefix ends at its colon. A name with other letters makes the
// parse fail, which hands the expression to the XPath engine.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool ReadNcName(std::string_view s, size_t& i, std::string& out)
{
    if (i >= s.size() || !IsNameStart(s[i]))
        return false;
    size_t start = i;
    while (i < s.size() && IsNameChar(s[i]))
        ++i;
    out.assign(s.substr(start, i - start));
    return true;
}

// Advances i only on a match, so callers can try one token after another from the same place. At
// the end of s the substring is empty and no token matches.
bool Skip(std::string_view s, size_t& i, std::string_view token)
{
    if (s.substr(i, token.size()) != token)
        return false;
    i += token.size();
    return true;
}

void SkipSpaces(std::string_view s, size_t& i)
{
    while (i < s.size() && s[i] == ' ')
        ++i;
}

// [@name = "literal"] (spaces around '=' optional) or [false()].
bool ReadPredicate(std::string_view s, size_t& i, SimpleStep& step)
{
    // No predicate is a success. A second one is left unread, and ParseSimpleQuery then fails on
    // its "[".
    if (!Skip(s, i, "["))
        return true;
    if (Skip(s, i, "false()]")) {
        step.never = true;
        return true;
    }
    if (!Skip(s, i, "@name"))
        return false;
    SkipSpaces(s, i);
    if (!Skip(s, i, "="))
        return false;
    SkipSpaces(s, i);
    if (!Skip(s, i, "\""))
        return false;
    // XPath 1.0 literals have no escapes, so the next double quote ends the value, which may be
    // empty.
    size_t end = s.find('"', i);
    if (end == std::string_view::npos)
        return false;
    step.nameValue.assign(s.substr(i, end - i));
    step.hasName = true;
    i = end + 1;
    return Skip(s, i, "]");
}

// Whether element has a name attribute (no namespace) whose string value is
// value, as the XPath comparison of an attribute with a literal sees it.
bool NameAttributeIs(xmlNodePtr element, const std::string& value)
{
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        // A prefixed attribute such as psf:name carries a namespace and must not match @name.
        if (a->ns || !xmlStrEqual(a->name, BAD_CAST "name"))
            continue;
        xmlNodePtr c = a->children;
        if (!c)
            return value.empty();
        // The usual case, one text node, is compared in place without a copy. A value split over
        // several nodes, as entity references do, is joined below into a string that must be
        // freed.
        if (c->type == XML_TEXT_NODE && !c->next)
            return xmlStrEqual(c->content ? c->content : BAD_CAST "", BAD_CAST value.c_str()) != 0;
        xmlChar* content = xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(a));
        const bool same = xmlStrEqual(content ? content : BAD_CAST "", BAD_CAST value.c_str()) != 0;
        xmlFree(content);
        return same;
    }
    return false;
}

struct Test {
    const SimpleStep* step;
    const xmlChar* uri;

    bool operator()(xmlNodePtr n) const
    {
        // The type check has to come first: other node kinds, such as a DTD, share only the
        // leading fields of xmlNode and have no ns there. The attribute scan costs most, so it
        // comes last.
        return n->type == XML_ELEMENT_NODE && n->ns && xmlStrEqual(n->name, BAD_CAST step->local.c_str()) &&
               xmlStrEqual(n->ns->href, uri) && (!step->hasName || NameAttributeIs(n, step->nameValue));
    }
};

// Elements strictly below top, in document order.
template <class F>
void ForEachDescendant(xmlNodePtr top, F&& f)
{
    // Iterative, so deep trees use no stack. For top holding a (with child b) and c, it visits a,
    // b, climbs from b to a, visits c, then climbs to top and stops.
    xmlNodePtr n = top->children;
    while (n) {
        f(n);
        // Only elements are entered: the children of an entity reference belong to its
        // declaration, and their parent links would not lead back to top.
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        while (n && !n->next) {
            n = n->parent;
            if (n == top)
                return;
        }
        if (n)
            n = n->next;
    }
}

} // namespace

// Builds into a local query, so out changes only on success. For example, //p:A/p:B|p:C gives an
// absolute path with a Descendant and a Child step, and a relative path of one step.
bool ParseSimpleQuery(std::string_view s, SimpleQuery& out)
{
    SimpleQuery q;
    size_t i = 0;
    for (;;) {
        SimplePath path;
        SkipSpaces(s, i);
        for (bool first = true;; first = false) {
            SimpleStep step;
            // Tested before "/", which would otherwise take the first slash and leave the second
            // where a name must start.
            if (Skip(s, i, "//"))
                step.axis = SimpleStep::Descendant;
            else if (Skip(s, i, "/"))
                step.axis = SimpleStep::Child;
            else if (first)
                step.axis = SimpleStep::Relative;
            else
                break;
            if (first && step.axis != SimpleStep::Relative)
                path.absolute = true;
            if (!ReadNcName(s, i, step.prefix) || !Skip(s, i, ":") || !ReadNcName(s, i, step.local))
                return false;
            // XPath knows the prefix xml without a declaration, so such a query is left to the
            // engine.
            if (step.prefix == "xml" || !ReadPredicate(s, i, step))
                return false;
            path.steps.push_back(std::move(step));
        }
        q.paths.push_back(std::move(path));
        SkipSpaces(s, i);
        // The end is accepted only after a whole path; an empty expression or a trailing "|" has
        // already failed at the missing name.
        if (i == s.size())
            break;
        if (!Skip(s, i, "|"))
            return false;
    }
    out = std::move(q);
    return true;
}

// Each path turns a set of nodes into the next, step by step; the results are merged, sorted and
// appended to nodes, which is not cleared.
bool EvaluateSimpleQuery(const SimpleQuery& query, xmlNodePtr context,
                         const std::vector<std::pair<std::string, std::string>>& namespaces,
                         std::vector<xmlNodePtr>& nodes)
{
    // The URI of every prefix first: an unknown one is an error that the
    // full evaluator reports.
    auto uriOf = [&](const std::string& prefix) -> const xmlChar* {
        // Searched from the back, so the last entry for a repeated prefix wins.
        for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it) {
            if (it->first == prefix)
                return BAD_CAST it->second.c_str();
        }
        return nullptr;
    };
    for (const auto& path : query.paths) {
        for (const auto& step : path.steps) {
            if (!uriOf(step.prefix))
                return false;
        }
    }

    std::unordered_set<xmlNodePtr> seen;
    std::vector<xmlNodePtr> found;
    for (const auto& path : query.paths) {
        std::vector<xmlNodePtr> current;
        if (path.absolute) {
            if (!context->doc)
                return false;
            // xmlDoc begins with the same fields as xmlNode, so its type and children can be read
            // through this cast.
            current.push_back(reinterpret_cast<xmlNodePtr>(context->doc));
        } else {
            current.push_back(context);
        }
        for (const auto& step : path.steps) {
            std::vector<xmlNodePtr> next;
            std::unordered_set<xmlNodePtr> inNext;
            if (!step.never) {
                Test test{&step, uriOf(step.prefix)};
                auto take = [&](xmlNodePtr n) {
                    // Nested starting nodes reach the same element more than once: in //p:A//p:B,
                    // a B inside two nested A elements is met twice but kept once.
                    if (test(n) && inNext.insert(n).second)
                        next.push_back(n);
                };
                for (xmlNodePtr from : current) {
                    if (step.axis == SimpleStep::Descendant) {
                        ForEachDescendant(from, take);
                    } else if (from->type == XML_ELEMENT_NODE || from->type == XML_DOCUMENT_NODE) {
                        for (xmlNodePtr c = from->children; c; c = c->next)
                            take(c);
                    }
                }
            }
            current = std::move(next);
            if (current.empty())
                break;
        }
        // The same element may be selected by several paths of the union.
        for (xmlNodePtr n : current) {
            if (seen.insert(n).second)
                found.push_back(n);
        }
    }

    // Sorted as the full evaluator sorts its results.
    std::unique_ptr<xmlNodeSet, decltype(&xmlXPathFreeNodeSet)> set(xmlXPathNodeSetCreate(nullptr),
                                                                    &xmlXPathFreeNodeSet);
    if (!set)
        throw std::bad_alloc();
    for (xmlNodePtr n : found) {
        // This call does not look for duplicates itself, so it relies on seen having removed them.
        if (xmlXPathNodeSetAddUnique(set.get(), n) != 0)
            throw std::bad_alloc();
    }
    // Needed because paths are collected one after another: //p:B|//p:A gathers every B before the
    // first A.
    xmlXPathNodeSetSort(set.get());
    nodes.reserve(static_cast<size_t>(set->nodeNr));
    for (int i = 0; i < set->nodeNr; ++i)
        nodes.push_back(set->nodeTab[i]);
    return true;
}

} // namespace xmlengine
