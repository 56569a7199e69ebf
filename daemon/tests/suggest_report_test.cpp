/*
 * Checks the text suggestion_report builds from a root folder and a list of suggestions. A small
 * builder holds the fields that stay fixed, so a case passes just the name, confidence and samples
 * it is about. The first two tests compare the whole output, spacing included, while the rounding
 * test looks for one heading line.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/cli.hpp"

namespace {

using quarrin::daemon::suggestion_report;
using quarrin::protocol::Suggestion;

// The fixed values reappear in the expected text: support 8 as "filed", miss_count 2 as "waiting
// (loose)". Changing one here means changing the listing below.
Suggestion suggestion(std::string name, float confidence, std::vector<std::string> samples) {
    Suggestion s;
    s.signature = "L:Invoice|S:_|D|S:_|D|";
    s.regex = R"(^Invoice_(\d+)_(\d+)\.pdf$)";
    s.dest = "/data/invoices";
    s.rule.name = std::move(name);
    s.support = 8;
    s.miss_count = 2;
    s.samples = std::move(samples);
    s.confidence = confidence;
    return s;
}

}  // namespace

TEST(InsightsReport, NothingFound) {
    // No heading, numbering or trailing blank line when the list is empty.
    EXPECT_EQ(suggestion_report("/home/u/Downloads", {}), "No filename patterns detected under /home/u/Downloads\n");
    // The root is shown as typed, invalid bytes replaced.
    EXPECT_EQ(suggestion_report("dl/\xff", {}), "No filename patterns detected under dl/\xEF\xBF\xBD\n");
}

TEST(InsightsReport, ListsEverySuggestionInOrder) {
    // The confidences work out to 0.92, 0.76 and 0.6. The 4.0f in the second is part of that sum
    // alone: its support is still 8, so the report must print the confidence it is given, not
    // derive one from support.
    std::vector<Suggestion> list = {
        suggestion("Sort Invoice files", 0.6f * 1.0f + 0.4f * (8.0f / 10.0f),
                   {"Invoice_2023_001.pdf", "Invoice_2023_002.pdf"}),
        suggestion("Sort scan files", 0.6f * 1.0f + 0.4f * (4.0f / 10.0f), {"scan_1.pdf"}),
        suggestion("Sort empty files", 0.6f, {}),
    };
    // The third entry has no samples and still gets its "e.g." label with the trailing space. A
    // blank line follows each entry, the last one included.
    EXPECT_EQ(suggestion_report("/data", list),
              "Detected 3 pattern(s) under /data:\n"
              "\n"
              "1. Sort Invoice files  (92% confidence)\n"
              "   match : ^Invoice_(\\d+)_(\\d+)\\.pdf$\n"
              "   into  : /data/invoices\n"
              "   filed : 8   waiting (loose): 2\n"
              "   e.g.  : Invoice_2023_001.pdf, Invoice_2023_002.pdf\n"
              "\n"
              "2. Sort scan files  (76% confidence)\n"
              "   match : ^Invoice_(\\d+)_(\\d+)\\.pdf$\n"
              "   into  : /data/invoices\n"
              "   filed : 8   waiting (loose): 2\n"
              "   e.g.  : scan_1.pdf\n"
              "\n"
              "3. Sort empty files  (60% confidence)\n"
              "   match : ^Invoice_(\\d+)_(\\d+)\\.pdf$\n"
              "   into  : /data/invoices\n"
              "   filed : 8   waiting (loose): 2\n"
              "   e.g.  : \n"
              "\n");
}

// Rounding half up would show 63% for 0.625, where 62.5 goes to the even 62. Widening to double
// first would also break the last two cases: 0.605f is slightly above 0.605 and would give 61%,
// 0.635f slightly below 0.635 and would give 63%.
TEST(InsightsReport, ConfidenceRoundsHalfToEven) {
    struct Case {
        float confidence;
        const char* shown;
    };
    // The percentage is taken in single precision; exact halves go to the
    // even neighbour.
    const Case cases[] = {
        {0.625f, "62%"},
        {0.875f, "88%"},
        {1.0f, "100%"},
        {0.6f * 0.5f + 0.4f * (10.0f / 10.0f), "70%"},
        {0.9949f, "99%"},
        {0.995f, "100%"},
        // In single precision these land exactly on a half; in double they
        // would not.
        {0.605f, "60%"},
        {0.635f, "64%"},
    };
    for (const auto& c : cases) {
        auto text = suggestion_report("/r", {suggestion("Sort x files", c.confidence, {})});
        // The opening parenthesis sits right before the number, so a wrong percentage cannot match
        // by its last digits.
        EXPECT_NE(text.find(std::string("1. Sort x files  (") + c.shown + " confidence)\n"), std::string::npos)
            << c.confidence << "\n"
            << text;
    }
}
