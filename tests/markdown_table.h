// Reading the tables of the project's Markdown documents, for the tests that
// hold the documents to what the code does.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

// The cells of the table rows under `heading` in `text`, to the next heading
// (or, with `firstTableOnly`, to the end of the first table), the header row
// and its rule left out. A missing heading fails the calling test.
inline std::vector<std::vector<std::string>> MarkdownTableRows(const std::string& text,
                                                               const std::string& heading,
                                                               bool firstTableOnly = false) {
    std::vector<std::vector<std::string>> rows;
    const size_t at = text.find("\n" + heading + "\n");
    EXPECT_NE(at, std::string::npos) << heading;
    if (at == std::string::npos) {
        return rows;
    }
    std::istringstream lines(text.substr(at + heading.size() + 2));
    std::string line;
    bool inTable = false;
    bool header = true;
    while (std::getline(lines, line) && line.rfind("#", 0) != 0) {
        if (line.rfind("|", 0) != 0) {
            if (inTable && firstTableOnly) {
                break;
            }
            continue;
        }
        inTable = true;
        std::vector<std::string> cells;
        std::istringstream parts(line.substr(1));
        std::string cell;
        while (std::getline(parts, cell, '|')) {
            cell.erase(0, cell.find_first_not_of(' '));
            cell.erase(cell.find_last_not_of(' ') + 1);
            cells.push_back(cell);
        }
        if (header || (!cells.empty() && cells[0].rfind("---", 0) == 0)) {
            header = false;
            continue;
        }
        rows.push_back(cells);
    }
    return rows;
}
