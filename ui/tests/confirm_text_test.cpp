// The page's confirmations with their button labels in the page's language.
#include <gtest/gtest.h>

#include "ui/core/confirm_text.hpp"

namespace quarrin::ui {
namespace {

// Exactly three parts, divided by \x1f, give the question and its two labels. With two or four
// parts the whole text stays the question, separators included. An empty label drops both labels
// but keeps the question, as in "Q?".
TEST(ConfirmText, ReadsTheQuestionAndTheLabelsThePageGives) {
    struct Case {
        std::string raw;
        ConfirmText want;
    };
    // The literals are split after \x1f because a hex escape takes in every hex digit that
    // follows, such as the "A" of "Abbrechen".
    const std::vector<Case> cases = {
        {"Papierkorb leeren?\x1fLeeren\x1f"
         "Abbrechen",
         {"Papierkorb leeren?", "Leeren", "Abbrechen"}},
        // A question of its own words only: the stock labels stand.
        {"Empty the trash?", {"Empty the trash?", "", ""}},
        {"Q?\x1f\x1f"
         "Abbrechen",
         {"Q?", "", ""}},
        {"a\x1f"
         "b",
         {"a\x1f"
          "b",
          "", ""}},
        {"a\x1f"
         "b\x1f"
         "c\x1f"
         "d",
         {"a\x1f"
          "b\x1f"
          "c\x1f"
          "d",
          "", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_confirm_text(c.raw), c.want) << c.raw;
}

// The first letter decides: "2 ملفات" runs right to left, while the quoted Latin name makes its
// text run left to right. Text without a letter, or with invalid bytes, falls back to left to
// right.
TEST(ConfirmText, TheDialogReadsInTheDirectionOfItsQuestion) {
    const struct {
        const char* text;
        TextDirection want;
    } cases[] = {
        {"إفراغ سلة المهملات؟ لا يمكن التراجع عن ذلك.", TextDirection::RightToLeft},
        // Digits and marks first decide nothing.
        {"«١٢» ملفًا؟", TextDirection::RightToLeft},
        {"2 ملفات", TextDirection::RightToLeft},
        {"آیا سطل زباله خالی شود؟", TextDirection::RightToLeft},
        {"Papierkorb leeren?", TextDirection::LeftToRight},
        {"“Quarrin” سلة", TextDirection::LeftToRight},
        {"", TextDirection::LeftToRight},
        {"\xff\xfe", TextDirection::LeftToRight},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_direction(c.text), c.want) << c.text;
}

// An underscore marks the letter after it, so one already in the label is doubled to be shown as
// itself: "a_b" becomes "_a__b".
TEST(ConfirmText, EachLabelGetsItsFirstLetterAsTheAltKeysMnemonic) {
    const struct {
        const char* label;
        const char* want;
    } cases[] = {
        {"Undo", "_Undo"},
        {"Rückgängig machen", "_Rückgängig machen"},
        {"a_b", "_a__b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mnemonic_label(c.label), c.want) << c.label;
}

}  // namespace
}  // namespace quarrin::ui
