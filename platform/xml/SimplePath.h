// Private to platform/xml: a direct evaluator for the plain location paths
// that ticket code asks (steps "//p:Name", "/p:Name" or a leading relative
// "p:Name", each with at most [@name = "literal"] or [false()], joined with
// "|"). It gives the same node-set, in the same order, as the XPath engine.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xmlengine {

struct SimpleStep {
    enum Axis { Relative, Child, Descendant } axis = Relative;
    std::string prefix;
    std::string local;
    bool hasName = false;
    std::string nameValue;
    bool never = false;
};

struct SimplePath {
    bool absolute = false;
    std::vector<SimpleStep> steps;
};

struct SimpleQuery {
    std::vector<SimplePath> paths;
};

// False when expr is not of that form (the XPath engine takes it then).
bool ParseSimpleQuery(std::string_view expr, SimpleQuery& out);

// The nodes query selects from context, sorted in document order. False,
// with nodes untouched, when a prefix is not in namespaces or "xml": the
// XPath engine then reports the error. Throws std::bad_alloc.
bool EvaluateSimpleQuery(const SimpleQuery& query, xmlNodePtr context,
                         const std::vector<std::pair<std::string, std::string>>& namespaces,
                         std::vector<xmlNodePtr>& nodes);

} // namespace xmlengine
