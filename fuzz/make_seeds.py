#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Run from anywhere: python3 fuzz/make_seeds.py. The device default ticket
comes from data/device-default-ticket.xml.in with the default private
namespaces; everything else is written out here. Seeds are small on
purpose: the fuzzer grows its own corpus from them.
"""
import io
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEVMODE = "http://schemas.example.org/windows/printing/printschema/Devmode"
VANTAGE = "http://schemas.example.org/windows/printing/printschema/Vantage"
PSF = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
PSK = "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
XPS = "http://schemas.microsoft.com/xps/2005/06"


def default_ticket():
    with open(os.path.join(ROOT, "data", "device-default-ticket.xml.in"), encoding="utf-8") as f:
        return f.read().replace("@DEVMODE_NS@", DEVMODE).replace("@VANTAGE_NS@", VANTAGE).encode()


def ticket(body, prefixes=("psf", "psk", "xsi", "xsd", "qxdm")):
    uris = {"psf": PSF, "p": PSF, "psk": PSK, "xsi": XSI, "xsd": XSD, "qxdm": DEVMODE, "qx": VANTAGE, "k": PSK,
            "d": DEVMODE}
    decls = " ".join(f'xmlns:{p}="{uris[p]}"' for p in prefixes)
    root = prefixes[0]
    return f'<?xml version="1.0" encoding="UTF-8"?>\n<{root}:PrintTicket {decls} version="1">{body}</{root}:PrintTicket>'.encode()


WATERMARK_ON = ticket(
    '<psf:Feature name="qxdm:PageQXdmWatermark"><psf:Option name="qxdm:ON"/></psf:Feature>'
    '<psf:ParameterInit name="qxdm:PageQXdmWatermarkText"><psf:Value xsi:type="xsd:string">SECRET</psf:Value>'
    '</psf:ParameterInit>')
OTHER_PREFIXES = ticket(
    '<p:Feature name="k:PageMediaSize"><p:Option name="k:ISOA3"/></p:Feature>'
    '<p:Feature name="d:PageQXdmWatermark"><p:Option name="d:ON"/></p:Feature>',
    prefixes=("p", "k", "d", "psk")).replace(b'xmlns:psk="' + PSK.encode(), b'xmlns:psk="urn:not-keywords')
JOB_SCOPED = ticket(
    '<psf:Feature name="psk:JobCopiesAllDocuments"><psf:Option/></psf:Feature>'
    '<psf:Feature name="psk:DocumentCollate"><psf:Option name="psk:Collated"/></psf:Feature>'
    '<psf:ParameterInit name="psk:JobCopiesAllDocuments"><psf:Value xsi:type="xsd:integer">3</psf:Value>'
    '</psf:ParameterInit>')
QNAME_VALUE = ticket(
    '<psf:Feature name="psk:PageMediaSize"><psf:Option><psf:ScoredProperty name="psk:MediaType">'
    '<psf:Value xsi:type="xsd:QName">psk:Plain</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>')

PAGE = (f'<FixedPage xmlns="{XPS}" xmlns:x="{XPS}/resourcedictionary-key" Width="816" Height="1056" '
        'xml:lang="en-US"><Canvas><Path Data="M 0,0 L 10,10 Z" Fill="#FF000000"/>'
        '<Glyphs UnicodeString="{}A&amp;B" OriginX="1" OriginY="2" FontRenderingEmSize="12"/></Canvas>'
        '</FixedPage>').encode()

XML_SEEDS = {
    "ticket.xml": default_ticket(),
    "watermark-on.xml": WATERMARK_ON,
    "page.xml": PAGE,
    "namespaces.xml": b'<a xmlns="urn:a" xmlns:p="urn:p"><p:b p:x="1" y="2"><c xmlns="urn:c" xmlns:p="urn:q">'
                      b'<p:d/></c></p:b><e xmlns=""/></a>',
    "space.xml": b'<r>\n  <a xml:space="preserve">  </a>\n  <b> t </b><![CDATA[<x>]]><?pi data?><!--c--></r>',
    "declared.xml": b'<?xml version="1.0" encoding="ISO-8859-1" standalone="yes"?><r a="\xe9">\xe9</r>',
    "utf16.xml": '\ufeff<r a="\u20ac">\u00e9</r>'.encode("utf-16-le"),
    "refs.xml": b'<r a="&amp;&lt;&#x9;&#65;&quot;">&#x20AC;&gt;</r>',
    "doctype.xml": b'<!DOCTYPE r [<!ENTITY e "x">]><r>&e;</r>',
    "broken.xml": b'<a><b></a>',
}

MERGE_SEEDS = {
    "page-watermark": b"\x00" + default_ticket() + b"\x00" + WATERMARK_ON,
    "document-prefixes": b"\x01" + default_ticket() + b"\x00" + OTHER_PREFIXES,
    "job-scoped": b"\x02" + default_ticket() + b"\x00" + JOB_SCOPED,
    "page-scoped": b"\x00" + JOB_SCOPED + b"\x00" + QNAME_VALUE,
    "same": b"\x01" + WATERMARK_ON,
    "bad-delta": b"\x00" + WATERMARK_ON + b"\x00<psf:PrintTicket",
    "unknown-scope": b"\x03" + JOB_SCOPED + b"\x00" + WATERMARK_ON,
}

QUERY_SEEDS = {
    "default": default_ticket() + b"\x00PageQXdmWatermark",
    "on": WATERMARK_ON + b"\x00PageQXdmWatermarkText",
    "prefixes": OTHER_PREFIXES + b'\x00"] | //*[x="',
    "qname": QNAME_VALUE,
}


class Unseekable(io.RawIOBase):
    """A stream without seek: zipfile then writes data descriptors, as streaming producers do."""

    def __init__(self):
        self.out = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.out.write(b)


def xps_package(interleaved=False, streamed=False, zip64=False, sequence_ticket=None):
    content_types = (
        '<?xml version="1.0" encoding="utf-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
        'content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
        'relationships+xml"/><Default Extension="fdseq" ContentType="application/vnd.ms-package.xps-fixed'
        'documentsequence+xml"/><Default Extension="fdoc" ContentType="application/vnd.ms-package.xps-fixed'
        'document+xml"/><Default Extension="fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"'
        '/><Override PartName="/Documents/1/Pages/1.fpage" ContentType="application/vnd.ms-package.xps-fixed'
        'page+xml"/></Types>')
    rels = ('<?xml version="1.0" encoding="utf-8"?><Relationships xmlns="http://schemas.openxmlformats.org/'
            'package/2006/relationships"><Relationship Type="http://schemas.microsoft.com/xps/2005/06/'
            'fixedrepresentation" Target="/FixedDocumentSequence.fdseq" Id="R0"/></Relationships>')
    fdseq = (f'<FixedDocumentSequence xmlns="{XPS}"><DocumentReference Source="/Documents/1/FixedDocument.fdoc"/>'
             '</FixedDocumentSequence>')
    fdoc = f'<FixedDocument xmlns="{XPS}"><PageContent Source="/Documents/1/Pages/1.fpage"/></FixedDocument>'
    page_rels = ('<?xml version="1.0" encoding="utf-8"?><Relationships xmlns="http://schemas.openxmlformats.'
                 'org/package/2006/relationships"><Relationship Type="http://schemas.microsoft.com/xps/2005/06/'
                 'printticket" Target="/Documents/1/Pages/1_PT.xml" Id="T0"/></Relationships>')
    buf = Unseekable() if streamed else io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        if zip64:
            def put(name, data):
                with z.open(name, "w", force_zip64=True) as f:
                    f.write(data.encode() if isinstance(data, str) else data)
            z.writestr = put
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", rels)
        z.writestr("FixedDocumentSequence.fdseq", fdseq)
        if sequence_ticket is not None:
            z.writestr("_rels/FixedDocumentSequence.fdseq.rels",
                       page_rels.replace("/Documents/1/Pages/1_PT.xml", "/Metadata/Job_PT.xml"))
            z.writestr("Metadata/Job_PT.xml", sequence_ticket)
        z.writestr("Documents/1/FixedDocument.fdoc", fdoc)
        if interleaved:
            half = len(PAGE) // 2
            z.writestr("Documents/1/Pages/1.fpage/[0].piece", PAGE[:half])
            z.writestr("Documents/1/Pages/1.fpage/[1].last.piece", PAGE[half:])
        else:
            z.writestr("Documents/1/Pages/1.fpage", PAGE)
        z.writestr("Documents/1/Pages/_rels/1.fpage.rels", page_rels)
        z.writestr("Documents/1/Pages/1_PT.xml", WATERMARK_ON)
    return buf.out.getvalue() if streamed else buf.getvalue()


PACKAGE_SEEDS = {
    "minimal.xps": xps_package(),
    "interleaved.xps": xps_package(interleaved=True),
    "streamed.xps": xps_package(streamed=True),
    "zip64-headers.xps": xps_package(zip64=True),
    "not-a-zip.xps": b"PK\x03\x04 this is not a zip",
}


# A whole job: packages as above, and one whose sequence carries a ticket
# that the job's delta is merged into.
JOB_SEEDS = {
    "minimal.xps": xps_package(),
    "interleaved.xps": xps_package(interleaved=True),
    "streamed.xps": xps_package(streamed=True),
    "sequence-ticket.xps": xps_package(sequence_ticket=OTHER_PREFIXES),
}

# Page markup for the page rewriter; the first byte chooses the size of the
# pieces the page is read in.
REWRITER_SEEDS = {
    "page": b"\x00" + PAGE,
    "page-small-reads": b"\x05" + PAGE,
    "empty-page": f'\x01<FixedPage xmlns="{XPS}" Width="1" Height="1"/>'.encode(),
    "prefixed-page": f'\x02<x:FixedPage xmlns:x="{XPS}"><x:Path Data="M 0,0"/></x:FixedPage>'.encode(),
    "nested-and-odd-values": (f'\x03<?xml version="1.0" encoding="utf-8"?><FixedPage xmlns="{XPS}" '
                              'Name="a&#9;b&#xA;c"><!-- note --><Canvas RenderTransform="1,0,0,1,0,0"><FixedPage/>'
                              '</Canvas>text<Glyphs UnicodeString="&lt;&quot;&apos;&#x1F600;" /></FixedPage>').encode(),
}


def write(target, seeds):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("xml_dom_fuzzer", XML_SEEDS)
write("xml_sax_fuzzer", XML_SEEDS)
write("ticket_merge_fuzzer", MERGE_SEEDS)
write("ticket_query_fuzzer", QUERY_SEEDS)
write("package_reader_fuzzer", PACKAGE_SEEDS)
write("job_fuzzer", JOB_SEEDS)
write("page_rewriter_fuzzer", REWRITER_SEEDS)
