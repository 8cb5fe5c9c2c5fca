// The Unicode 15.1 data package (npm @unicode/unicode-15.1.0) for the tests
// that compare against it: installed into the build tree on first use, read
// through the table generator's --dump (property ranges and case folds).
#ifndef TUZ_TESTS_TEXT_UNICODE_PACKAGE_H
#define TUZ_TESTS_TEXT_UNICODE_PACKAGE_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace unicode_package {

inline const std::string kRoot = std::string(NUVO_BINARY_DIR) + "/unicode-data";
inline const std::string kPackage = kRoot + "/node_modules/@unicode/unicode-15.1.0";

/* Whether the package is there, installing it when it is not. */
inline bool available()
{
    std::ifstream probe(kPackage + "/package.json");
    if (probe)
        return true;
    std::string cmd =
        "npm install --silent --no-audit --no-fund --prefix " + kRoot + " @unicode/unicode-15.1.0 >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::ifstream(kPackage + "/package.json").good();
}

/* Standard output of a shell command. */
inline std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

inline std::string generator()
{
    return std::string(NUVO_PYTHON) + " " + NUVO_SOURCE_DIR + "/scripts/make_unicode_tables.py";
}

/* The package as text: one line per property ("Name LO-HI ..." in hex), then
 * one "fold POINT NEXT FOLDED" line per member of a case class. */
inline std::string dump() { return run(generator() + " --package " + kPackage + " --dump"); }

}  // namespace unicode_package

#endif
