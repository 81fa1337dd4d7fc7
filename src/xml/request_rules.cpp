// The judge of well-formed requests; see request_rules.h. The forms are the
// request catalogue's; this file only says what each form means, written and
// sent.
#include "xml/request_rules.h"

#include <algorithm>
#include <cstring>

namespace {

// One row ties a code to its printed name and its severity, so both lookups below read the same
// row and cannot disagree.
struct CodeEntry {
    FindingCode code;
    const char* name;
    Severity severity;
};

// The row order is the order Quelmarin_FindingCodes returns, so it follows the enumeration in the
// header. Lookups compare the code and do not use it as an index, so a moved row changes only the
// listing. A new enumerator needs its own row here.
constexpr CodeEntry kCodes[] = {
    {FindingCode::Required, "required", Severity::Error},
    {FindingCode::ControlCharacter, "control-character", Severity::Error},
    {FindingCode::NotDigits, "not-digits", Severity::Error},
    {FindingCode::TooLong, "too-long", Severity::Error},
    {FindingCode::WrongLength, "wrong-length", Severity::Error},
    {FindingCode::Zero, "zero", Severity::Error},
    {FindingCode::BadDate, "bad-date", Severity::Error},
    {FindingCode::BadPercent, "bad-percent", Severity::Error},
    {FindingCode::BadAmount, "bad-amount", Severity::Error},
    {FindingCode::BadCode, "bad-code", Severity::Error},
    {FindingCode::BadItemRecord, "bad-item-record", Severity::Error},
    {FindingCode::EncodingMismatch, "encoding-mismatch", Severity::Error},
    {FindingCode::NotLatin1, "not-latin1", Severity::Note},
    {FindingCode::ItemsRule, "items-rule", Severity::Note},
    {FindingCode::TooManyItems, "too-many-items", Severity::Error},
    {FindingCode::TooManyTroqueles, "too-many-troqueles", Severity::Error},
    {FindingCode::BadTroquel, "bad-troquel", Severity::Error},
    {FindingCode::NotXml, "not-xml", Severity::Error},
    {FindingCode::WrongEncoding, "wrong-encoding", Severity::Error},
    {FindingCode::EmptyFile, "empty-file", Severity::Error},
    {FindingCode::WrongRoot, "wrong-root", Severity::Error},
    {FindingCode::Separator, "separator", Severity::Error},
    {FindingCode::TooLongToFrame, "too-long-to-frame", Severity::Error},
};

// A linear search over the table. A code without a row yields the first row, so the reference is
// valid either way, but such a code would be named "required" with severity Error.
const CodeEntry& entryOf(FindingCode code) {
    for (const CodeEntry& entry : kCodes) {
        if (entry.code == code) {
            return entry;
        }
    }
    return kCodes[0];
}

// The value goes between the quotes unescaped; the tests look for exactly this form inside the
// problem's text.
std::string quoted(std::string_view value) {
    std::string text(1, '"');
    text.append(value);
    text += '"';
    return text;
}

// Empty text is not a number here, which is what rejects ".50" and "40." when their halves are
// checked separately. The range comparison is independent of the locale and takes negative char
// values without trouble.
bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty text counts as all zeros. The Percent form relies on that: "40" has no decimals and must
// pass the same check as "40.00".
bool allZeros(std::string_view text) {
    return text.find_first_not_of('0') == std::string_view::npos;
}

// Expects digits only, and few enough to fit an int, since neither is checked here. Callers judge
// the text first and then convert.
int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// YYYYMMDD, a day of the calendar from 1900 on.
bool calendarDate(std::string_view text) {
    // The size and digit checks come first so that the three slices below lie within the text and
    // convert cleanly.
    if (text.size() != 8 || !allDigits(text)) {
        return false;
    }
    const int year = number(text.substr(0, 4));
    const int month = number(text.substr(4, 2));
    const int day = number(text.substr(6, 2));
    // The month must be known to be 1 to 12 before it indexes kDays below.
    if (year < 1900 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian rule: 2024 is a leap year, 1900 is not (divisible by 100), 2000 is (divisible
    // by 400).
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // For 20240229 the limit is 28 + 1 = 29 and the day passes; for 20230229 it stays 28 and the
    // day fails.
    return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Reports the first problem only, in the order digits, length, zero. It serves the written Number
// form as well as the numbers found in a sent Tran, whose callers build a rule on the spot from
// the field's width.
std::optional<ValueProblem> judgeNumber(const ValueRule& rule, std::string_view value) {
    if (!allDigits(value)) {
        return ValueProblem{FindingCode::NotDigits,
                            quoted(value) + " holds characters other than digits"};
    }
    // A MaxLength of 0 means no limit. Leading zeros count towards the length: with a limit of 10,
    // "0000000001" passes and an eleventh digit fails.
    if (rule.MaxLength != 0 && value.size() > rule.MaxLength) {
        return ValueProblem{FindingCode::TooLong, quoted(value) + " has more than " +
                                                      std::to_string(rule.MaxLength) + " digits"};
    }
    // Zero is judged on the text, not on a converted number, so a value of any length can be
    // tested without overflow.
    if (rule.NonZero && allZeros(value)) {
        return ValueProblem{FindingCode::Zero, quoted(value) + " is zero"};
    }
    return std::nullopt;
}

}  // namespace

const char* Quelmarin_FindingCodeName(FindingCode code) {
    return entryOf(code).name;
}

Severity Quelmarin_FindingSeverity(FindingCode code) {
    return entryOf(code).severity;
}

std::vector<FindingCode> Quelmarin_FindingCodes() {
    std::vector<FindingCode> codes;
    for (const CodeEntry& entry : kCodes) {
        codes.push_back(entry.code);
    }
    return codes;
}

bool Quelmarin_HasControlCharacter(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        // Where char is signed, a byte such as 0xE9 would be negative and compare below 0x20; the
        // cast keeps accented letters from being taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

std::optional<ValueProblem> Quelmarin_JudgeWrittenValue(const ValueRule& rule,
                                                        std::string_view value) {
    // Presence is a separate question from form: an empty value passes here, and
    // Quelmarin_JudgeSentTran reports it when the field is required.
    if (value.empty()) {
        return std::nullopt;
    }
    switch (rule.Form) {
        case ValueForm::Text:
            return std::nullopt;
        case ValueForm::ActionCode:
            // The length of 6 is fixed by the form; rule.MaxLength is not consulted.
            if (value.size() != 6 || !allDigits(value)) {
                return ValueProblem{FindingCode::BadCode,
                                    quoted(value) + " is not an action code of 6 digits"};
            }
            return std::nullopt;
        case ValueForm::Number:
            return judgeNumber(rule, value);
        case ValueForm::Date:
            if (!calendarDate(value)) {
                return ValueProblem{FindingCode::BadDate,
                                    quoted(value) + " is not a date YYYYMMDD"};
            }
            return std::nullopt;
        case ValueForm::Short:
            // Unlike in judgeNumber, a MaxLength of 0 is no exemption here: it would flag every
            // value that is not empty, so a Short rule must carry its real length.
            if (value.size() > rule.MaxLength) {
                return ValueProblem{
                    FindingCode::TooLong,
                    quoted(value) + " has more than " + std::to_string(rule.MaxLength) +
                        " characters: those after the " + std::to_string(rule.MaxLength) +
                        (rule.MaxLength == 3 ? "rd" : "th") + " are not sent"};
            }
            return std::nullopt;
        case ValueForm::Percent: {
            // Splits at the first point. Without one, find gives npos, the whole value becomes the
            // integer part and decimals stays empty. In "40.0.0" the second point lands in
            // decimals and fails the digit check.
            const size_t point = value.find('.');
            const std::string_view whole = value.substr(0, point);
            const std::string_view decimals =
                point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
            // Once there is a point, digits are needed on both sides of it: "40." and ".50" fail,
            // "40" and "40.00" go on.
            if (!allDigits(whole) || (point != std::string_view::npos && !allDigits(decimals))) {
                return ValueProblem{
                    FindingCode::BadPercent,
                    quoted(value) + " is not a percentage (digits, as 40 or 40.00)"};
            }
            // Checked before number() so that the conversion gets a short text. Leading zeros
            // count, so with a limit of 3 "0040" is too long although it means 40.
            if (whole.size() > rule.MaxLength) {
                return ValueProblem{FindingCode::TooLong, quoted(value) + " has more than " +
                                                              std::to_string(rule.MaxLength) +
                                                              " digits before the point"};
            }
            // Only the integer part is compared: "100.01" passes this test and is caught by the
            // decimals check that follows.
            if (number(whole) > 100) {
                return ValueProblem{FindingCode::BadPercent, quoted(value) + " is more than 100"};
            }
            // Zero decimals lose nothing when only the whole percent travels, so "40.00" passes
            // and "40.5" does not.
            if (!allZeros(decimals)) {
                return ValueProblem{
                    FindingCode::BadPercent,
                    quoted(value) + " has decimals: only the whole percent is sent"};
            }
            return std::nullopt;
        }
        case ValueForm::Amount: {
            const size_t point = value.rfind('.');
            // The difference of 3 is the point plus two digits: "308.60" has size 6 and its point
            // at 3. "12.5" gives 2 and fails; "1,000.00" gives 3 but fails on the comma.
            const bool twoDecimals =
                point != std::string_view::npos && point > 0 && value.size() - point == 3 &&
                allDigits(value.substr(0, point)) && allDigits(value.substr(point + 1));
            if (!twoDecimals) {
                return ValueProblem{FindingCode::BadAmount,
                                    quoted(value) + " is not an amount with exactly two decimals"};
            }
            // The length is measured without the point: "99999999.99" makes 10 digits and fits a
            // limit of 10, "100000000.00" makes 11 and does not.
            const std::string digits =
                std::string(value.substr(0, point)) + std::string(value.substr(point + 1));
            if (rule.MaxLength != 0 && digits.size() > rule.MaxLength) {
                return ValueProblem{
                    FindingCode::TooLong,
                    quoted(value) + " has more than " + std::to_string(rule.MaxLength) + " digits"};
            }
            // Whole part and decimals are tested together, so "0.00" is zero and "0.01" is not.
            if (rule.NonZero && allZeros(digits)) {
                return ValueProblem{FindingCode::Zero, quoted(value) + " is zero"};
            }
            return std::nullopt;
        }
        case ValueForm::GenericCode:
            if (value != "G" && value != "J" && value != "M" && value != "R" && value != "N") {
                return ValueProblem{FindingCode::BadCode,
                                    quoted(value) + " is not a generic code (G, J, M, R or N)"};
            }
            return std::nullopt;
    }
    // Each case above returns, so only a Form value that has no case arrives here.
    return std::nullopt;
}

namespace {

// The value of the first field named exactly `name` ("G20" is not "G201"),
// "" when there is none.
std::string sentValue(std::string_view tran, std::string_view name) {
    // The bar in front and the equals sign behind make the match exact: "|G20=" is not found in
    // "|G201=080". A field therefore needs a bar before it, even the first one of the Tran.
    std::string key(1, '|');
    key.append(name);
    key += '=';
    const size_t at = tran.find(key);
    if (at == std::string_view::npos) {
        return "";
    }
    const size_t start = at + key.size();
    const size_t end = tran.find('|', start);
    // The value runs to the next bar, or to the end of the Tran when no bar follows. A present but
    // empty field gives the same "" as a missing one.
    return std::string(tran.substr(start, end == std::string_view::npos ? end : end - start));
}

// What an element of the item record must be once placed in it.
std::optional<ValueProblem> judgeItemPart(const ItemRecordPart& part, std::string_view slice) {
    switch (part.Rule) {
        case ItemPart::Generic:
        case ItemPart::Treatment:
            if (slice != "S" && slice != "N") {
                return ValueProblem{FindingCode::BadCode, quoted(slice) + " is not S or N"};
            }
            return std::nullopt;
        case ItemPart::Percent:
            return Quelmarin_JudgeWrittenValue(part.Value, slice);
        case ItemPart::Amount:
            // Hundredths, zero-filled: digits, not zero where it must not be.
            return judgeNumber({ValueForm::Number, part.Width, part.Value.NonZero}, slice);
        // The slice was cut at part.Width, so it cannot exceed that limit; only a character that
        // is not a digit, or a forbidden zero, can fail here.
        case ItemPart::ZeroFill:
            return judgeNumber({ValueForm::Number, part.Width, part.Value.NonZero}, slice);
    }
    return std::nullopt;
}

// Appends to the caller's list directly, because one G06 value can hold several problems while the
// caller keeps a single one for each other field.
void judgeItemRecords(std::string_view field, std::string_view records,
                      std::vector<SentProblem>& problems) {
    // With a wrong total length there is no telling where a record begins, and each slice could be
    // shifted. One finding is given for the whole field and the parts are not judged.
    if (records.size() % kItemRecordLength != 0) {
        problems.push_back({std::string(field), "DetalleReceta/Item", FindingCode::BadItemRecord,
                            std::to_string(records.size()) + " characters: not item records of " +
                                std::to_string(kItemRecordLength)});
        return;
    }
    // The offset advances by one record while index counts from 1, as XPath does: the record at
    // offset 53 is reported as Item[2].
    for (size_t at = 0, index = 1; at < records.size(); at += kItemRecordLength, ++index) {
        size_t position = at;
        // The parts are cut one after another, so the layout's widths must add up to
        // kItemRecordLength; a larger sum would read into the next record.
        for (const ItemRecordPart& part : Quelmarin_ItemRecordLayout()) {
            const std::string_view slice = records.substr(position, part.Width);
            position += part.Width;
            if (auto problem = judgeItemPart(part, slice)) {
                problems.push_back(
                    {std::string(field),
                     "DetalleReceta/Item[" + std::to_string(index) + "]/" + part.Element,
                     problem->Code, problem->Text});
            }
        }
    }
}

}  // namespace

std::string Quelmarin_SentElement(const RequestField& field) {
    switch (field.Rule) {
        case FieldRule::ItemRecords:
            return "DetalleReceta/Item";
        case FieldRule::QuantitySum:
            return "DetalleReceta/Item/CantidadSolicitada";
        case FieldRule::FirstItem:
        case FieldRule::FirstItemPercent:
            return std::string("DetalleReceta/Item[1]/") + field.Element;
        default:
            return Quelmarin_FieldPath(field);
    }
}

// Walks the catalogue, not the Tran, so problems come in catalogue order wherever the fields
// stand, and a field the catalogue lacks is not looked at. Each field yields at most one problem,
// except the item records.
std::vector<SentProblem> Quelmarin_JudgeSentTran(std::string_view tran) {
    std::vector<SentProblem> problems;
    for (const RequestField& field : Quelmarin_RequestFields()) {
        if (field.Rule == FieldRule::Constant || strcmp(field.Field, "G99") == 0) {
            continue;
        }
        const std::string value = sentValue(tran, field.Field);
        const std::string element = Quelmarin_SentElement(field);
        auto add = [&](FindingCode code, const std::string& text) {
            problems.push_back({field.Field, element, code, text});
        };
        // Tested before the form, so that a tab inside a number is reported as a control character
        // and not as a wrong digit as well.
        if (Quelmarin_HasControlCharacter(value)) {
            add(FindingCode::ControlCharacter, "holds a control character");
            continue;
        }
        // An empty optional field is well-formed; skipping it also spares the cases below from
        // handling empty text.
        if (value.empty()) {
            if (field.Required) {
                add(FindingCode::Required, "empty or missing");
            }
            continue;
        }
        std::optional<ValueProblem> problem;
        switch (field.Rule) {
            case FieldRule::Date:
                // Sent DD/MM/YYYY: the written form is the same day.
                if (value.size() != 10 || value[2] != '/' || value[5] != '/') {
                    problem = ValueProblem{FindingCode::BadDate,
                                           quoted(value) + " is not a date DD/MM/YYYY"};
                } else {
                    // Reorders the slices for the written-form judge: "29/02/2024" becomes "2024"
                    // + "02" + "29", that is 20240229. Letters between the slashes are caught
                    // there too.
                    problem = Quelmarin_JudgeWrittenValue(
                        field.Value, value.substr(6, 4) + value.substr(3, 2) + value.substr(0, 2));
                }
                break;
            case FieldRule::ZeroFill:
                problem = Quelmarin_JudgeWrittenValue(field.Value, value);
                // Width is checked only after the form has passed. For a ten-digit field, "4567"
                // is a good number of the wrong width, while eleven digits have already been
                // reported as too long.
                if (!problem && value.size() != field.Width) {
                    problem = ValueProblem{
                        FindingCode::WrongLength,
                        quoted(value) + " is not " + std::to_string(field.Width) + " digits"};
                }
                break;
            case FieldRule::FirstItemPercent:
                problem = judgeNumber({ValueForm::Number, field.Width, false}, value);
                // number() may run only once judgeNumber has found nothing but digits, hence the
                // test of problem first. "040" gives 40 and passes, "150" fails.
                if (!problem && number(value) > 100) {
                    problem =
                        ValueProblem{FindingCode::BadPercent, quoted(value) + " is more than 100"};
                }
                break;
            case FieldRule::ItemRecords:
                // The findings go straight into the list; problem stays empty, so nothing is added
                // a second time after the switch.
                judgeItemRecords(field.Field, value, problems);
                break;
            case FieldRule::QuantitySum:
                // No length limit (0), but a sum of zero is a problem.
                problem = judgeNumber({ValueForm::Number, 0, true}, value);
                break;
            default:
                problem = Quelmarin_JudgeWrittenValue(field.Value, value);
                break;
        }
        if (problem) {
            add(problem->Code, problem->Text);
        }
    }
    return problems;
}
