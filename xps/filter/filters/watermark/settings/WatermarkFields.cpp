/*
 * Finds and replaces fields in braces, such as {user} or {page}, in a watermark text, and prepares
 * the values put in their place. ScanFields, ExpandFields and FieldCoverage all go through Walk
 * with different visitors, so they agree on what is a field, an escape or plain text. Job values
 * stay the same for a whole job, while page values are passed in per expansion. The time functions
 * fill date and time either from a stamp or from the clock.
 */
#include "xps/filter/filters/watermark/settings/WatermarkFields.h"

#include <array>
#include <ctime>
#include <mutex>

namespace {

enum class Field { None, User, Title, Job, Date, Time, Page, Pages, JobPage };

struct FieldName {
    std::u16string_view name;
    Field field;
};
constexpr std::array<FieldName, 8> kFields{{
    {u"user", Field::User},
    {u"title", Field::Title},
    {u"job", Field::Job},
    {u"date", Field::Date},
    {u"time", Field::Time},
    {u"page", Field::Page},
    {u"pages", Field::Pages},
    {u"jobpage", Field::JobPage},
}};

// The field of "{name}" at text[at] (a '{'), and its length; Field::None
// for a brace that starts no known field.
Field FieldAt(std::u16string_view text, std::size_t at, std::size_t* length)
{
    // The first closing brace ends the name. In "{foo {user}" the name at the first brace is "foo
    // {user", which matches nothing; Walk emits that brace as text and finds {user} later.
    const std::size_t close = text.find(u'}', at + 1);
    if (close == std::u16string_view::npos)
        return Field::None;
    const std::u16string_view name = text.substr(at + 1, close - at - 1);
    for (const FieldName& f : kFields)
        if (name == f.name) {
            *length = close - at + 1;
            return f.field;
        }
    return Field::None;
}

bool IsPerPage(Field f) { return f == Field::Page || f == Field::Pages || f == Field::JobPage; }

std::u16string Number(std::uint64_t n)
{
    // Zero expands to nothing instead of "0".
    if (n == 0)
        return {};
    std::u16string digits;
    for (; n; n /= 10)
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    return digits;
}

// Walks text, handing each literal run and each field to the visitors.
template <class Literal, class OnField>
void Walk(std::u16string_view text, Literal&& literal, OnField&& onField)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const char16_t c = text[i];
        // Doubled braces are tested before fields, so "{{user}}" comes out as the text "{user}"
        // and is not replaced.
        if ((c == u'{' || c == u'}') && i + 1 < text.size() && text[i + 1] == c) {
            literal(std::u16string_view(&text[i], 1), true);
            i += 2;
            continue;
        }
        std::size_t length = 0;
        if (c == u'{') {
            const Field f = FieldAt(text, i, &length);
            if (f != Field::None) {
                onField(f);
                i += length;
                continue;
            }
        }
        literal(std::u16string_view(&text[i], 1), false);
        ++i;
    }
}

// Only for fields that IsPerPage rejects; Time is served by the default branch.
const std::u16string& JobValue(const JobFieldValues& job, Field f)
{
    switch (f) {
    case Field::User:
        return job.user;
    case Field::Title:
        return job.title;
    case Field::Job:
        return job.job;
    case Field::Date:
        return job.date;
    default:
        return job.time;
    }
}

std::u16string TwoDigits(int n)
{
    // Keeps the last two decimal digits with a leading zero: 7 gives "07".
    return {static_cast<char16_t>(u'0' + n / 10 % 10), static_cast<char16_t>(u'0' + n % 10)};
}

} // namespace

FieldUse ScanFields(std::u16string_view text)
{
    FieldUse use;
    // An escape sets any as well, because a text with "{{" must be expanded even if it contains no
    // field.
    Walk(
        text, [&](std::u16string_view, bool escaped) { use.any = use.any || escaped; },
        [&](Field f) {
            use.any = true;
            use.perPage = use.perPage || IsPerPage(f);
            use.pages = use.pages || f == Field::Pages;
        });
    return use;
}

std::u16string ExpandFields(std::u16string_view text, const JobFieldValues& job, const PageFieldValues& page)
{
    std::u16string out;
    out.reserve(text.size() + 32);
    Walk(
        text, [&](std::u16string_view run, bool) { out += run; },
        [&](Field f) {
            if (f == Field::Page)
                out += Number(page.page);
            else if (f == Field::Pages)
                out += Number(page.pages);
            else if (f == Field::JobPage)
                out += Number(page.jobPage);
            else
                out += JobValue(job, f);
        });
    return out;
}

std::u16string FieldCoverage(std::u16string_view text, const JobFieldValues& job)
{
    std::u16string out;
    Walk(
        text,
        [&](std::u16string_view run, bool) {
            // Walk hands over one code unit at a time, so comparing the whole run with a line
            // break is enough. Breaks are left out as they draw no glyph.
            if (run != u"\n" && run != u"\r")
                out += run;
        },
        [&](Field f) { out += IsPerPage(f) ? std::u16string(u"0123456789") : JobValue(job, f); });
    return out;
}

std::u16string CleanFieldValue(std::u16string_view value)
{
    std::u16string out;
    out.reserve(value.size());
    for (const char16_t c : value) {
        // Direction marks and overrides are dropped, since they could reorder the text around the
        // value. Other controls and line separators become spaces below, so "\r\n" turns into two
        // spaces and the value stays on one line.
        const bool bidiControl =
            (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
        if (bidiControl)
            continue;
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
        out += control ? u' ' : c;
    }
    return out;
}

bool SplitFieldTime(std::u16string_view stamp, JobFieldValues* values)
{
    auto digits = [&](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            if (i >= stamp.size() || stamp[i] < u'0' || stamp[i] > u'9')
                return false;
        return true;
    };
    // The size test comes first and makes the fixed positions valid; position 16 is read only when
    // there are 19 characters. Accepted forms are YYYY-MM-DDThh:mm and the same with :ss.
    const bool ok = (stamp.size() == 16 || stamp.size() == 19) && digits(0, 4) && stamp[4] == u'-' && digits(5, 2) &&
                    stamp[7] == u'-' && digits(8, 2) && stamp[10] == u'T' && digits(11, 2) && stamp[13] == u':' &&
                    digits(14, 2) && (stamp.size() == 16 || (stamp[16] == u':' && digits(17, 2)));
    if (!ok)
        return false;
    // Seconds are cut off, and values is written only after the whole stamp has passed.
    values->date.assign(stamp.substr(0, 10));
    values->time.assign(stamp.substr(11, 5));
    return true;
}

void SetFieldTimeNow(JobFieldValues* values)
{
    const std::time_t now = std::time(nullptr);
    // std::localtime shares one result for the process.
    static std::mutex clock;
    std::tm local{};
    {
        std::lock_guard<std::mutex> hold(clock);
        // The result is copied while the lock is held, because a later localtime call overwrites
        // the shared one. If the conversion fails, local stays all zero.
        if (const std::tm* t = std::localtime(&now))
            local = *t;
    }
    const int year = local.tm_year + 1900;
    // Builds the same form as SplitFieldTime. The year is written in two halves, 1987 as "19" and
    // "87", and tm_mon counts from 0, so January becomes "01".
    values->date = TwoDigits(year / 100) + TwoDigits(year % 100) + u"-" + TwoDigits(local.tm_mon + 1) + u"-" +
                   TwoDigits(local.tm_mday);
    values->time = TwoDigits(local.tm_hour) + u":" + TwoDigits(local.tm_min);
}
