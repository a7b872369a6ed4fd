// The package's own XML ([Content_Types].xml, relationships, the fixed
// document sequence and documents) as a small element tree. Pages are only
// checked here, to say why a job stopped at one: the filter streams them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pipeline {

struct XmlElement {
    std::string ns;                                              // namespace URI
    std::string localName;                                       // without prefix
    std::vector<std::pair<std::string, std::string>> attributes; // unqualified attributes, by local name
    std::vector<XmlElement> children;                            // elements only

    // The attribute's value, or null.
    const std::string* Attribute(std::string_view name) const;
};

// Parses bytes of the part named partName with the XML engine's settings for
// hostile input (no DTD, no entities, no network). Malformed XML raises a
// PipelineError (ERROR_INVALID_DATA) naming the part and the parser's reason.
XmlElement ParsePackageXml(std::string_view bytes, const std::string& partName);

// The same, handing each child of the root element (with its subtree) to
// onChild as soon as it is complete instead of keeping it: a fixed document
// lists every page. Returns the root without children. What onChild throws
// is raised after the whole part has been checked, so a malformed part still
// reads as malformed.
XmlElement ParsePackageXmlChildren(std::string_view bytes, const std::string& partName,
                                   const std::function<void(const XmlElement& root, const XmlElement& child)>& onChild);

// Reads up to n bytes into buffer; 0 at the end.
using XmlSource = std::function<std::size_t(char* buffer, std::size_t n)>;

// The same over bytes read from source in pieces, so a large part is never
// held whole.
XmlElement ParsePackageXmlStream(const XmlSource& source, const std::string& partName,
                                 const std::function<void(const XmlElement& root, const XmlElement& child)>& onChild);

// Only checks that what source gives is well-formed XML, as the above would,
// keeping none of it: a page of any size, to say why a job stopped at it.
void CheckXmlStream(const XmlSource& source, const std::string& partName);

} // namespace pipeline
