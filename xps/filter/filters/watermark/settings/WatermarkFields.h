// Fields of a watermark text, expanded when the ticket turns them on
// (PageQXdmWatermarkFields ON):
//
//   {user} {title} {job}   the job's owner, title and number
//   {date} {time}          when the job is processed, local: 2026-12-18, 14:02
//   {page} {pages}         the page's number in its document, the document's pages
//   {jobpage}              the page's number in the job
//   {{ }}                  a brace
//
// Anything else in braces ("{name}" unknown, a brace left open) stays as it
// is written. The values come from outside (a print server's arguments, the
// tool's options): their control characters become spaces and their bidi
// embedding, override and isolate controls are dropped, so a value can
// neither start a line nor reorder the text around it. XML escaping is the
// Glyphs element's, as for any text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The values that stay the same for a whole job.
struct JobFieldValues {
    std::u16string user;
    std::u16string title;
    std::u16string job;  // the job's number, as text
    std::u16string date; // YYYY-MM-DD
    std::u16string time; // HH:MM

    bool operator==(const JobFieldValues&) const = default;
};

// The values of one page; 0 where unknown (expanded as nothing).
struct PageFieldValues {
    std::uint64_t page = 0;    // in its document, from 1
    std::uint64_t pages = 0;   // pages of the document
    std::uint64_t jobPage = 0; // in the job, from 1
};

// What a text's fields depend on.
struct FieldUse {
    bool any = false;     // expansion changes the text (a field or a doubled brace)
    bool perPage = false; // {page}, {pages} or {jobpage}: it changes from page to page
    bool pages = false;   // {pages}: the document's page count is needed
};
FieldUse ScanFields(std::u16string_view text);

// The text with its fields replaced.
std::u16string ExpandFields(std::u16string_view text, const JobFieldValues& job, const PageFieldValues& page);

// The text with the job's fields replaced and each page field by every
// digit: the characters any page's expansion can draw, without line breaks,
// so that one font subset serves every page of the job.
std::u16string FieldCoverage(std::u16string_view text, const JobFieldValues& job);

// A value from outside made safe to draw (see above).
std::u16string CleanFieldValue(std::u16string_view value);

// "YYYY-MM-DDTHH:MM[:SS]" (local time) split into the date and time fields;
// false, leaving both untouched, for anything else.
bool SplitFieldTime(std::u16string_view stamp, JobFieldValues* values);
// The date and time fields of the clock's present local time.
void SetFieldTimeNow(JobFieldValues* values);
