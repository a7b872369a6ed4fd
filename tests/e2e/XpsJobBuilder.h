// Builds small XPS print jobs for the end-to-end tests: fixed documents of
// pages that carry a path, a Glyphs run in an installed font and an image,
// with optional print tickets at job, document and page scope.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace e2e {

// A4 at 96 units per inch, as the device's tickets describe it.
inline constexpr double kA4Width = 793.6;
inline constexpr double kA4Height = 1122.4;

struct PageSpec {
    double width = kA4Width;
    double height = kA4Height;
    std::optional<std::string> ticket; // page-level delta
    std::string markup;                // replaces the generated page markup when set
};

struct DocumentSpec {
    std::vector<PageSpec> pages;
    std::optional<std::string> ticket;
};

struct JobSpec {
    std::vector<DocumentSpec> documents;
    std::optional<std::string> ticket; // job-level delta, on the sequence
};

// count documents of pagesPerDocument pages (A4 portrait unless a size is
// given), no tickets.
JobSpec SimpleJob(int documents, int pagesPerDocument, double width = kA4Width, double height = kA4Height);

// Part names of page k (1-based, across documents) as the builder names them.
std::string PageName(int document, int page);

// Writes the package; throws std::runtime_error on failure.
void WriteXpsJob(const JobSpec& job, const std::string& path);

// The file of an installed face used for the pages' text.
std::string PageFontFile();

// A small PNG (8 x 8 checker board) made here.
std::string MakeCheckerPng();

} // namespace e2e
