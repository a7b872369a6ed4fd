// The engine's class ids and their registration. Naming either class id
// links this file in, and with it the static registration of both.
#include "platform/com/Apartment.h"
#include "platform/xml/DomInternal.h"
#include "platform/xml/Sax.h"
#include "platform/xml/XmlDom.h"

#include <mutex>

const CLSID CLSID_DOMDocument60{0x2db9dbe3, 0x830b, 0x49d8, {0x99, 0xe8, 0xe0, 0x79, 0x63, 0xae, 0x79, 0xad}};
const CLSID CLSID_SAXXMLReader60{0xf0f2cac2, 0xe138, 0x4f4d, {0xb8, 0x50, 0xc0, 0x15, 0xbb, 0x7d, 0xeb, 0x39}};

void RegisterXmlClasses()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterComClass(CLSID_DOMDocument60, xmlengine::CreateDomDocument);
        RegisterComClass(CLSID_SAXXMLReader60, xmlengine::CreateSaxReader);
    });
}

namespace {

const struct Registrar {
    Registrar() { RegisterXmlClasses(); }
} registrar;

} // namespace
