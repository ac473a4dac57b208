// Reads the tab-separated listings that come with the public test data.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The rows after the heading line, split at tabs; none when the file is missing.
inline std::vector<std::vector<std::string>> read_tsv(const std::string &path) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::stringstream ss(line);
        std::string cell;
        while (std::getline(ss, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}
