// Writes the command console's catalogue, built from the very table the program answers
// with, as an ES module for the front end:
//
//   zorva_command_catalogue OUT.js
//
// The file is rewritten only when its bytes change, so an unchanged table packs nothing anew.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zorva/app/dispatcher.hpp"
#include "zorva/commands/catalogue.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zorva_command_catalogue OUT.js\n");
        return 2;
    }
    commands::CommandTable table;
    app::register_all_commands(table);
    auto module = commands::catalogue_module(table);
    if (!module) {
        std::fprintf(stderr, "command_catalogue: %s\n", module.error().c_str());
        return 1;
    }
    const std::filesystem::path out = argv[1];
    std::ifstream existing(out, std::ios::binary);
    std::stringstream current;
    current << existing.rdbuf();
    if (existing && current.str() == *module) return 0;
    const std::filesystem::path temporary = out.string() + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << *module;
        if (!file.flush()) {
            std::fprintf(stderr, "command_catalogue: cannot write %s\n", temporary.c_str());
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, out, error);
    if (error) {
        std::fprintf(stderr, "command_catalogue: cannot write %s: %s\n", out.c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
