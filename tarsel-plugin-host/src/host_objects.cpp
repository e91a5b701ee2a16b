#include "host_objects.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tarsel::host {

using namespace vst3;

namespace {

// Reference parameters cross the ABI as pointers, and a plug-in may pass null. The address
// goes through an empty asm so the compiler cannot assume it is non-null.
template <class T>
bool null_ref(T& r) {
    const void* p = &r;
    asm("" : "+r"(p));
    return p == nullptr;
}

// Runs `body` for a method a plug-in calls: no C++ exception may unwind through the
// plug-in's frames (built by another compiler, they would end the process). Memory that
// cannot be had gives kOutOfMemory, anything else kInternalError; `body` leaves the object
// as it was when it throws.
template <class Body>
tresult answer(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    } catch (const std::length_error&) {
        return kOutOfMemory;
    } catch (...) {
        return kInternalError;
    }
}

// The largest stream a plug-in may write: a saved state travels to the bridge in one
// packet, whose length is at most 2^30 bytes, so no real state reaches it.
constexpr std::uint64_t kMaxStreamBytes = std::uint64_t{1} << 30;

}  // namespace

std::string repair_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(char(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Maximal subpart: an invalid sequence is the longest valid prefix, or one byte.
        std::size_t good = len ? 1 : 0;
        if (len) {
            for (std::size_t k = 1; k < len && i + k < n; ++k) {
                const unsigned char b = p[i + k];
                const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
                if (!ok) break;
                ++good;
            }
        }
        if (len && good == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

std::string attribute_id_to_string(const char* id) {
    if (!id) return {};
    return repair_utf8(std::string_view(id, std::strlen(id)));
}

// HostApplication

tresult HostApplication::getName(String128 name) {
    if (!name) return kInvalidArgument;
    std::memcpy(name, kHostName, sizeof kHostName);
    return kResultOk;
}

tresult HostApplication::createInstance(TUID cid, TUID iid, void** obj) {
    if (!obj) return kInvalidArgument;
    if (!cid) {
        *obj = nullptr;
        return kResultFalse;
    }
    *obj = nullptr;
    return answer([&] {
        if (uid_equals(cid, IMessage::iid) && uid_equals(iid, IMessage::iid)) {
            *obj = static_cast<IMessage*>(HostMessage::make().detach());
            return kResultOk;
        }
        if (uid_equals(cid, IAttributeList::iid) && uid_equals(iid, IAttributeList::iid)) {
            *obj = static_cast<IAttributeList*>(AttributeList::make().detach());
            return kResultOk;
        }
        return kResultFalse;
    });
}

// ComponentHandler

tresult ComponentHandler::performEdit(ParamID id, ParamValue value) {
    return answer([&] {
        std::lock_guard g(edits_lock_);
        edits_.push_back({id, value});
        return kResultOk;
    });
}

tresult ComponentHandler::restartComponent(int32 flags) {
    std::lock_guard g(flags_lock_);
    restart_flags_ |= uint32(flags);
    return kResultOk;
}

void ComponentHandler::take_edits(std::vector<Edit>& into) {
    std::lock_guard g(edits_lock_);
    into.assign(edits_.begin(), edits_.end());
    edits_.clear();
}

uint32 ComponentHandler::restart_flags() const {
    std::lock_guard g(flags_lock_);
    return restart_flags_;
}

void ComponentHandler::clear_restart_flags() {
    std::lock_guard g(flags_lock_);
    restart_flags_ = 0;
}

// EventList

tresult EventList::getEvent(int32 index, Event& e) {
    const std::size_t i = index < 0 ? 0 : std::size_t(index);
    if (null_ref(e) || i >= events_.size()) return kResultFalse;
    e = events_[i];
    return kResultOk;
}

tresult EventList::addEvent(Event& e) {
    if (null_ref(e)) return kInvalidArgument;
    return answer([&] {
        events_.push_back(e);
        return kResultOk;
    });
}

// ParamValueQueue

tresult ParamValueQueue::getPoint(int32 index, int32& sampleOffset, ParamValue& value) {
    const std::size_t i = index < 0 ? 0 : std::size_t(index);
    if (null_ref(sampleOffset) || null_ref(value) || i >= points_.size()) return kResultFalse;
    sampleOffset = points_[i].offset;
    value = points_[i].value;
    return kResultOk;
}

tresult ParamValueQueue::addPoint(int32 sampleOffset, ParamValue value, int32& index) {
    return answer([&] {
        points_.push_back({sampleOffset, value});
        if (!null_ref(index)) index = int32(points_.size() - 1);
        return kResultOk;
    });
}

// ParameterChanges

IParamValueQueue* ParameterChanges::getParameterData(int32 index) {
    const std::size_t i = index < 0 ? 0 : std::size_t(index);
    return i < queues_.size() ? queues_[i].get() : nullptr;
}

IParamValueQueue* ParameterChanges::addParameterData(const ParamID& id, int32& index) {
    if (null_ref(id)) return nullptr;
    int32 at = 0;
    ParamValueQueue* q = nullptr;
    if (answer([&] {
            q = queue_for(id, &at);
            return kResultOk;
        }) != kResultOk) {
        return nullptr;
    }
    if (!null_ref(index)) index = at;
    return q;
}

ParamValueQueue* ParameterChanges::queue_for(ParamID id, int32* index) {
    for (std::size_t i = 0; i < queues_.size(); ++i) {
        if (queues_[i]->getParameterId() == id) {
            if (index) *index = int32(i);
            return queues_[i].get();
        }
    }
    // Room first (also to set every queue aside later without allocating then), so that a
    // failed allocation leaves the lists as they were.
    queues_.reserve(queues_.size() + 1);
    spare_.reserve(queues_.size() + 1 + spare_.size());
    Ref<ParamValueQueue> q;
    if (!spare_.empty()) {
        q = std::move(spare_.back());
        spare_.pop_back();
        q->reset(id);
    } else {
        q = ParamValueQueue::make(id);
    }
    queues_.push_back(std::move(q));
    if (index) *index = int32(queues_.size() - 1);
    return queues_.back().get();
}

void ParameterChanges::clear() {
    // Set aside last to first, so the next block's first queue is this block's first and
    // each reused queue already has room for as many points as last time.
    for (auto it = queues_.rbegin(); it != queues_.rend(); ++it) {
        auto& q = *it;
        // Only a queue no plug-in still holds is reused; the others are simply released.
        if (q->ref_count() == 1) spare_.push_back(std::move(q));
    }
    queues_.clear();
}

// MemoryStream

Ref<MemoryStream> MemoryStream::make(std::span<const std::uint8_t> bytes) {
    auto s = make();
    s->data_.assign(bytes.begin(), bytes.end());
    return s;
}

tresult MemoryStream::read(void* buffer, int32 numBytes, int32* numBytesRead) {
    const std::uint64_t want = numBytes < 0 ? 0 : std::uint64_t(numBytes);
    const std::uint64_t left = position_ < data_.size() ? data_.size() - position_ : 0;
    const std::uint64_t k = std::min(want, left);
    if (buffer && k) std::memcpy(buffer, data_.data() + position_, k);
    position_ += k;
    if (numBytesRead) *numBytesRead = int32(k);
    return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 numBytes, int32* numBytesWritten) {
    if (!buffer || numBytes < 0) return kInvalidArgument;
    // The position is at most 2^63 - 1 (seek refuses more), so the sum cannot wrap.
    const std::uint64_t end = position_ + std::uint64_t(numBytes);
    if (end > kMaxStreamBytes) return kOutOfMemory;
    const tresult grown = answer([&] {
        if (end > data_.size()) data_.resize(std::size_t(end), 0);
        return kResultOk;
    });
    if (grown != kResultOk) return grown;
    if (numBytes) std::memcpy(data_.data() + position_, buffer, std::size_t(numBytes));
    position_ = end;
    if (numBytesWritten) *numBytesWritten = numBytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    int64 base;
    switch (mode) {
        case kIBSeekSet: base = 0; break;
        case kIBSeekCur: base = int64(position_); break;
        case kIBSeekEnd: base = int64(data_.size()); break;
        default: return kInvalidArgument;
    }
    int64 target;
    if (__builtin_add_overflow(base, pos, &target) || target < 0) return kInvalidArgument;
    position_ = std::uint64_t(target);
    if (result) *result = target;
    return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
    if (!pos) return kInvalidArgument;
    *pos = int64(position_);
    return kResultOk;
}

// AttributeList

tresult AttributeList::setInt(AttrID id, int64 value) {
    return answer([&] {
        std::lock_guard g(lock_);
        entries_[attribute_id_to_string(id)] = std::int64_t(value);
        return kResultOk;
    });
}

tresult AttributeList::getInt(AttrID id, int64& value) {
    return answer([&] {
        std::lock_guard g(lock_);
        auto it = entries_.find(attribute_id_to_string(id));
        if (it == entries_.end() || null_ref(value)) return kResultFalse;
        const auto* v = std::get_if<std::int64_t>(&it->second);
        if (!v) return kResultFalse;
        value = *v;
        return kResultOk;
    });
}

tresult AttributeList::setFloat(AttrID id, double value) {
    return answer([&] {
        std::lock_guard g(lock_);
        entries_[attribute_id_to_string(id)] = value;
        return kResultOk;
    });
}

tresult AttributeList::getFloat(AttrID id, double& value) {
    return answer([&] {
        std::lock_guard g(lock_);
        auto it = entries_.find(attribute_id_to_string(id));
        if (it == entries_.end() || null_ref(value)) return kResultFalse;
        const auto* v = std::get_if<double>(&it->second);
        if (!v) return kResultFalse;
        value = *v;
        return kResultOk;
    });
}

tresult AttributeList::setString(AttrID id, const TChar* string) {
    if (!string) return kInvalidArgument;
    return answer([&] {
        std::size_t n = 0;
        while (string[n] != 0) ++n;
        std::lock_guard g(lock_);
        entries_[attribute_id_to_string(id)] = std::u16string(string, n + 1);
        return kResultOk;
    });
}

tresult AttributeList::getString(AttrID id, TChar* string, uint32 sizeInBytes) {
    return answer([&] {
        std::lock_guard g(lock_);
        auto it = entries_.find(attribute_id_to_string(id));
        if (it == entries_.end() || !string || sizeInBytes == 0) return kResultFalse;
        const auto* v = std::get_if<std::u16string>(&it->second);
        if (!v) return kResultFalse;
        const std::size_t n = std::min<std::size_t>(sizeInBytes / 2, v->size());
        // A one-byte buffer holds no unit at all: nothing is written.
        if (n == 0) return kResultFalse;
        std::memcpy(string, v->data(), n * sizeof(TChar));
        string[n - 1] = 0;
        return kResultOk;
    });
}

tresult AttributeList::setBinary(AttrID id, const void* data, uint32 sizeInBytes) {
    return answer([&] {
        std::vector<std::uint8_t> bytes;
        if (data && sizeInBytes) {
            const auto* p = static_cast<const std::uint8_t*>(data);
            bytes.assign(p, p + sizeInBytes);
        }
        std::lock_guard g(lock_);
        entries_[attribute_id_to_string(id)] = std::move(bytes);
        return kResultOk;
    });
}

tresult AttributeList::getBinary(AttrID id, const void*& data, uint32& sizeInBytes) {
    return answer([&] {
        std::lock_guard g(lock_);
        auto it = entries_.find(attribute_id_to_string(id));
        if (it == entries_.end() || null_ref(data) || null_ref(sizeInBytes)) return kResultFalse;
        const auto* v = std::get_if<std::vector<std::uint8_t>>(&it->second);
        if (!v) return kResultFalse;
        data = v->data();
        sizeInBytes = uint32(v->size());
        return kResultOk;
    });
}

std::size_t AttributeList::size() const {
    std::lock_guard g(lock_);
    return entries_.size();
}

// HostMessage

FIDString HostMessage::getMessageID() {
    std::lock_guard g(lock_);
    return message_id_.c_str();
}

void HostMessage::setMessageID(FIDString id) {
    if (!id) return;
    // Nothing to answer with: a copy that cannot be made leaves the old id.
    answer([&] {
        std::lock_guard g(lock_);
        message_id_ = id;
        return kResultOk;
    });
}

// PlugFrame

tresult PlugFrame::resizeView(IPlugView* view, ViewRect* newSize) {
    if (!view || !newSize) return kInvalidArgument;
    // In 64 bits: the difference of two 32-bit edges may not fit in 32.
    if (pending_) {
        pending_->size = std::pair{std::int64_t{newSize->right} - newSize->left,
                                   std::int64_t{newSize->bottom} - newSize->top};
    }
    view->onSize(newSize);
    return kResultOk;
}

}  // namespace tarsel::host
