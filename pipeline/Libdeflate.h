// libdeflate's compressor and decompressor, one of each per thread: made on
// first use (making one costs more than deflating a small part) and freed
// when the thread ends. Raise std::bad_alloc when one cannot be made.
#pragma once

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace pipeline {

// At ZipWriter::kDeflateLevel.
libdeflate_compressor* ThreadCompressor();
libdeflate_decompressor* ThreadDecompressor();

} // namespace pipeline
