/*
 * Writes float WAV files through libsndfile. openWavWriter opens the file with sf_open as 32-bit
 * float WAV at the given rate and channel count. The returned writer owns the SNDFILE handle and
 * hands each block to sf_writef_float. finish closes the file and reports any error, and the
 * destructor closes a file that finish never closed.
 */
#include "wlhost/wav_writer.h"

#include <sndfile.h>

namespace wl::host {

namespace {

class SndfileWavWriter : public WavWriter {
  public:
    explicit SndfileWavWriter(SNDFILE *file) : file_(file) {}
    ~SndfileWavWriter() override {
        if (file_ != nullptr)
            sf_close(file_);
    }

    bool write(const float *interleaved, long frames) override {
        // After finish the handle is null, so any write fails; zero or negative frames write
        // nothing and succeed while the file is open.
        if (file_ == nullptr || frames <= 0)
            return file_ != nullptr;
        sf_count_t wanted = static_cast<sf_count_t>(frames);
        // A short write counts as a failure.
        return sf_writef_float(file_, interleaved, wanted) == wanted;
    }

    bool finish(std::string &error) override {
        if (file_ == nullptr)
            return true;
        int status = sf_close(file_);
        // Clearing the handle stops the destructor from closing it a second time and makes a
        // repeated finish succeed.
        file_ = nullptr;
        if (status != 0) {
            error = sf_error_number(status);
            return false;
        }
        return true;
    }

  private:
    SNDFILE *file_;
};

} // namespace

bool wavAvailable() { return true; }

std::unique_ptr<WavWriter> openWavWriter(const std::string &path, int channels, int sampleRate,
                                         std::string &error) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) {
        // Called with null, sf_strerror gives the error of the last failed open.
        error = sf_strerror(nullptr);
        return nullptr;
    }
    return std::unique_ptr<WavWriter>(new SndfileWavWriter(file));
}

} // namespace wl::host
