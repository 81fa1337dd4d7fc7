/*
 * Builds the metrics text in memory by appending to one string. Family writes the two header lines
 * and keeps the name, which Sample then puts at the start of each line, so Family has to be called
 * before the samples it heads. Label values go through the UTF-8 check, conversion where it fails,
 * then escaping. Family and label names are written as given.
 */
#include "metrics/exposition.h"

namespace {

const char* typeName(MetricType type) {
    return type == MetricType::Counter ? "counter" : "gauge";
}

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(std::string_view text) {
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        size_t length = 0;
        unsigned least = 0;
        unsigned code = 0;
        if (lead < 0x80) {
            ++at;
            continue;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            least = 0x80;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            least = 0x800;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            least = 0x10000;
            code = lead & 0x07;
        } else {
            // Reached by 0x80 to 0xc1 (continuation bytes without a lead, and leads that could
            // only start overlong forms) and by 0xf5 and up, which would pass U+10FFFF.
            return false;
        }
        // Checked before the loop below, which reads `length` bytes without looking at the end of
        // the text.
        if (at + length > text.size()) {
            return false;
        }
        for (size_t i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xc0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3f);
        }
        // The lead byte alone can't rule these out: e0 80 af decodes to 0x2f, below `least`
        // (0x800), and ed a0 80 to the surrogate 0xd800.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        at += length;
    }
    return true;
}

std::string latin1ToUtf8(std::string_view text) {
    std::string utf8;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            // A Latin-1 byte is its own code point, so two bytes are enough: 0xf1 becomes 0xc3
            // 0xb1.
            utf8 += static_cast<char>(0xc0 | (byte >> 6));
            utf8 += static_cast<char>(0x80 | (byte & 0x3f));
        }
    }
    return utf8;
}

}  // namespace

std::string METRICS_LabelValue(std::string_view text) {
    // The choice is made for the whole text: one malformed sequence has every byte read as
    // Latin-1.
    const std::string utf8 = validUtf8(text) ? std::string(text) : latin1ToUtf8(text);
    std::string escaped;
    // Going byte by byte can't split a character, since the bytes of a multi-byte sequence are all
    // 0x80 or above.
    for (char c : utf8) {
        switch (c) {
            case '\\':
                escaped += "\\\\";
                break;
            case '"':
                escaped += "\\\"";
                break;
            case '\n':
                escaped += "\\n";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string METRICS_HelpText(std::string_view text) {
    std::string escaped;
    for (char c : text) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

void Exposition::Family(std::string_view name, MetricType type, std::string_view help) {
    family_ = name;
    text_.append("# HELP ").append(family_).append(" ").append(METRICS_HelpText(help));
    text_.append("\n# TYPE ").append(family_).append(" ").append(typeName(type)).append("\n");
}

void Exposition::Sample(const MetricLabels& labels, int64_t value) {
    text_ += family_;
    // With no labels the braces are left out too, giving "name value".
    if (!labels.empty()) {
        text_ += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            if (i != 0) {
                text_ += ',';
            }
            text_.append(labels[i].first).append("=\"");
            text_.append(METRICS_LabelValue(labels[i].second)).append("\"");
        }
        text_ += '}';
    }
    text_.append(" ").append(std::to_string(value)).append("\n");
}
