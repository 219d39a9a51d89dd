/*
 * Writes an output through a temporary file made beside its target, and replaces the target only
 * when commit succeeds; on failure, discard or destruction the temporary is removed. reserve
 * resolves the target, with "-" meaning standard output, and registers the temporary with the
 * platform as unfinished. Between reserve and commit the temporary is written. commit then either
 * renames it over the target or copies it to standard output and removes it.
 */
#include "wlhost/output_file.h"

#include <cstdio>
#include <fstream>

#include "wlhost/platform.h"

namespace wl::host {

namespace {

bool copyToStandardOutput(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    platform::binaryStandardOutput();
    // The flush puts text already buffered on stdout ahead of the file's bytes.
    std::fflush(stdout);
    char buffer[64 * 1024];
    while (in) {
        in.read(buffer, sizeof buffer);
        const auto n = static_cast<size_t>(in.gcount());
        if (n > 0 && std::fwrite(buffer, 1, n, stdout) != n)
            return false;
    }
    // Success needs the loop to end at end of file rather than on a read error, and the final
    // flush to succeed.
    return in.eof() && std::fflush(stdout) == 0;
}

} // namespace

OutputFile::~OutputFile() { discard(); }

bool OutputFile::reserve(const std::string &target, std::string &why,
                         StandardOutput standardOutput) {
    discard();
    if (target.empty()) {
        why = "no file name given";
        return false;
    }
    std::string real;
    // For "-", real stays empty, and the empty target_ is what makes commit copy to standard
    // output.
    if (target == "-") {
        if (standardOutput == StandardOutput::refused) {
            why = "standard output carries the command's report: name a file (./- for one "
                  "named -)";
            return false;
        }
    } else {
        const char last = target.back();
        // A trailing slash or backslash names a folder, so it is rejected before the platform
        // resolves the path.
        if (last == '/' || last == '\\') {
            why = "names a folder, not a file";
            return false;
        }
        real = platform::outputTarget(target, why);
        if (real.empty())
            return false;
    }
    temporary_ = platform::makeFileBeside(real, why);
    if (temporary_.empty()) {
        why = "cannot be written: " + why;
        return false;
    }
    platform::registerUnfinished(temporary_);
    target_ = real;
    return true;
}

bool OutputFile::commit(std::string &why) {
    if (target_.empty()) {
        if (!copyToStandardOutput(temporary_)) {
            why = "cannot be written to standard output";
            discard();
            return false;
        }
        discard();
        return true;
    }
    if (!platform::replaceFile(temporary_, target_, why)) {
        why = "cannot be put in place: " + why;
        discard();
        return false;
    }
    // After a successful replace the temporary no longer exists under its own name, so it is only
    // unregistered, not removed.
    platform::unregisterUnfinished(temporary_);
    temporary_.clear();
    return true;
}

void OutputFile::discard() {
    // With nothing reserved this does nothing, so discard can be called any number of times,
    // including from the destructor.
    if (temporary_.empty())
        return;
    platform::removeFile(temporary_);
    platform::unregisterUnfinished(temporary_);
    temporary_.clear();
}

} // namespace wl::host
