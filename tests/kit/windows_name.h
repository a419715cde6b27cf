#pragma once

// The name of a Windows by its registry's ProductName and its build.
// Windows 11 keeps "Windows 10" in ProductName: a client whose build is
// 22000 or later is Windows 11. A server keeps the name it has (Windows
// Server 2025 is build 26100, and says so).

#include <string>

namespace pellnor::kit {

struct RenamedByBuild {
    const char* namedAs;    // the ProductName's start that the build renames
    unsigned fromBuild;     // the first build of the name below
    const char* nameFrom;   // what it is called from that build on
};

inline constexpr RenamedByBuild kRenamedByBuild[] = {
    {"Windows 10", 22000, "Windows 11"},
};

// `product` as a user knows it; `server` for an installation of the
// server kind, whose names are its own.
inline std::string windowsName(const std::string& product, unsigned build, bool server) {
    if (server)
        return product;
    for (const RenamedByBuild& row : kRenamedByBuild) {
        const std::string start = row.namedAs;
        if (build >= row.fromBuild && product.compare(0, start.size(), start) == 0)
            return row.nameFrom + product.substr(start.size());
    }
    return product;
}

}  // namespace pellnor::kit
