// Build step: writes the icon set as PNG files, <size>x<size>.png, into the folder given.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <variant>

#include "app/icon.hpp"
#include "app/png.hpp"

// Writes one PNG per entry of qv::ICON_SIZES into the folder named by the only argument, creating
// that folder and any missing parents first. Each icon is drawn at its size, encoded, and written
// as <size>x<size>.png, truncating any file already there. A wrong argument count exits with 2; a
// folder that cannot be created, a failed encoding or a failed write exits with 1 at once, leaving
// the files already written in place.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << (argc > 0 ? argv[0] : "write_icons") << " OUTPUT_FOLDER\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::cerr << "cannot create " << folder << ": " << error.message() << "\n";
        return 1;
    }
    for (const int size : qv::ICON_SIZES) {
        const auto png = qv::encode_png(qv::draw_joystick_icon(size));
        const std::filesystem::path file = folder / (std::to_string(size) + "x" + std::to_string(size) + ".png");
        if (const auto* failure = std::get_if<std::string>(&png)) {
            std::cerr << "cannot encode " << file << ": " << *failure << "\n";
            return 1;
        }
        const auto& bytes = std::get<std::vector<std::uint8_t>>(png);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::cerr << "cannot write " << file << "\n";
            return 1;
        }
    }
    return 0;
}
