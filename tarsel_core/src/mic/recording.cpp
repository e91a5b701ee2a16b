#include "mic/recording.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "sound/wav.h"

namespace tarsel {

bool BlockChannel::send(SampleBlock&& block) {
    {
        std::lock_guard lock(mutex_);
        if (receiver_closed_) return false;
        queue_.push_back(std::move(block));
    }
    ready_.notify_one();
    return true;
}

std::optional<SampleBlock> BlockChannel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty() || sender_closed_; });
    if (queue_.empty()) return std::nullopt;
    SampleBlock block = std::move(queue_.front());
    queue_.pop_front();
    return block;
}

void BlockChannel::close_sender() {
    {
        std::lock_guard lock(mutex_);
        sender_closed_ = true;
    }
    ready_.notify_all();
}

void BlockChannel::close_receiver() {
    std::deque<SampleBlock> dropped;
    std::lock_guard lock(mutex_);
    receiver_closed_ = true;
    dropped.swap(queue_);
}

std::unique_ptr<RecordingFile> RecordingFile::create(const std::string& path, std::uint16_t channels,
                                                     std::uint32_t sample_rate, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = std::generic_category().message(errno);
        return nullptr;
    }
    // Our own buffer decides when bytes go out, so each write's count is what reached the file.
    std::setvbuf(file, nullptr, _IONBF, 0);
    std::unique_ptr<RecordingFile> recording(new RecordingFile(file));
    const auto header = wav_pcm16_header(channels, sample_rate, 0);
    recording->put(header.data(), header.size());
    return recording;
}

RecordingFile::~RecordingFile() {
    if (file_) std::fclose(file_);
}

bool RecordingFile::flush() {
    if (used_ == 0 || failed_) return !failed_;
    const std::size_t wrote = std::fwrite(buffer_, 1, used_, file_);
    file_bytes_ += wrote;
    if (wrote != used_) failed_ = true;
    used_ = 0;
    return !failed_;
}

bool RecordingFile::put(const std::uint8_t* bytes, std::size_t n) {
    while (n > 0 && !failed_) {
        if (used_ == buffer_size && !flush()) break;
        const std::size_t take = std::min(n, buffer_size - used_);
        std::memcpy(buffer_ + used_, bytes, take);
        used_ += take;
        bytes += take;
        n -= take;
    }
    return !failed_;
}

bool RecordingFile::write(const SampleBlock& block) {
    std::uint8_t bytes[512];
    std::size_t i = 0;
    while (i < block.size() && !failed_) {
        std::size_t n = 0;
        for (; i < block.size() && n < sizeof bytes; ++i) {
            const auto v = static_cast<std::uint16_t>(block[i]);
            bytes[n++] = static_cast<std::uint8_t>(v & 0xFF);
            bytes[n++] = static_cast<std::uint8_t>(v >> 8);
        }
        put(bytes, n);
    }
    return !failed_;
}

WriterOutcome RecordingFile::finish() {
    flush();
    if (file_ && std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return WriterOutcome{file_bytes_ > 44 ? file_bytes_ - 44 : 0, failed_};
}

WriterOutcome recording_writer(BlockChannel& channel, RecordingFile& file) {
    while (auto block = channel.receive()) {
        if (!file.write(*block)) break;
    }
    channel.close_receiver();
    return file.finish();
}

bool rewrite_recording_header(const std::string& path, std::uint16_t channels, std::uint32_t sample_rate,
                              std::uint64_t bytes) {
    std::FILE* file = std::fopen(path.c_str(), "r+b");
    if (!file) return false;
    std::setvbuf(file, nullptr, _IONBF, 0);
    const auto header = wav_pcm16_header(channels, sample_rate, bytes);
    bool ok = std::fseek(file, 0, SEEK_SET) == 0 && std::fwrite(header.data(), 1, header.size(), file) == header.size();
    if (std::fclose(file) != 0) ok = false;
    return ok;
}

}  // namespace tarsel
