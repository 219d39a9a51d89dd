#include "wlhost/output_file.h"

#include "wlhost/platform.h"

namespace wlhost {

OutputFile::~OutputFile() { discard(); }

bool OutputFile::reserve(const std::string &target, std::string &why) {
    discard();
    if (target.empty()) {
        why = "no file name given";
        return false;
    }
    const char last = target.back();
    if (last == '/' || last == '\\') {
        why = "names a folder, not a file";
        return false;
    }
    const std::string special = platform::notARegularFile(target);
    if (!special.empty()) {
        why = "is " + special + ", not a file";
        return false;
    }
    temporary_ = platform::makeFileBeside(target, why);
    if (temporary_.empty()) {
        why = "cannot be written: " + why;
        return false;
    }
    platform::registerUnfinished(temporary_);
    target_ = target;
    return true;
}

bool OutputFile::commit(std::string &why) {
    if (!platform::replaceFile(temporary_, target_, why)) {
        why = "cannot be put in place: " + why;
        discard();
        return false;
    }
    platform::unregisterUnfinished(temporary_);
    temporary_.clear();
    return true;
}

void OutputFile::discard() {
    if (temporary_.empty())
        return;
    platform::removeFile(temporary_);
    platform::unregisterUnfinished(temporary_);
    temporary_.clear();
}

} // namespace wlhost
