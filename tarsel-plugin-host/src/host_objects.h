// The objects the host hands to a VST3 plug-in: its application, the component handler,
// event and parameter lists, memory streams, attribute lists, messages and the editor's
// frame. Each is reference counted (a new object's count is 1, owned by its creator) and
// answers FUnknown and its one interface; on Linux the frame also answers the run loop.
// No method a plug-in calls lets a C++ exception out: memory that cannot be had is
// answered with kOutOfMemory (a null queue from addParameterData), and the object stays as
// it was.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "ref.h"
#include "run_loop.h"
#include "vst3/component.h"
#include "vst3/view.h"

namespace tarsel::host {

// The name the host gives plug-ins.
inline constexpr char16_t kHostName[] = u"QuenvaleTarsel";

// FUnknown for `Self`, which implements the interfaces `Ifaces`; FUnknown's id gives the
// first of them. Counts are atomic: any thread may add or release references.
template <class Self, class... Ifaces>
class HostObject : public Ifaces... {
    using First = std::tuple_element_t<0, std::tuple<Ifaces...>>;

public:
    vst3::tresult TARSEL_VST_CALL queryInterface(const vst3::TUID iid, void** obj) override {
        if (!obj) return vst3::kInvalidArgument;
        void* found = nullptr;
        if (vst3::uid_equals(iid, vst3::FUnknown::iid)) found = static_cast<First*>(this);
        ((found == nullptr && vst3::uid_equals(iid, Ifaces::iid)
              ? void(found = static_cast<Ifaces*>(this))
              : void()),
         ...);
        if (!found) return vst3::kNoInterface;
        addRef();
        *obj = found;
        return vst3::kResultOk;
    }
    vst3::uint32 TARSEL_VST_CALL addRef() override { return refs_.fetch_add(1) + 1; }
    vst3::uint32 TARSEL_VST_CALL release() override {
        const vst3::uint32 left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete static_cast<Self*>(this);
        return left;
    }
    // For tests and pooling; a snapshot only.
    vst3::uint32 ref_count() const { return refs_.load(); }

protected:
    HostObject() = default;
    ~HostObject() = default;

private:
    std::atomic<vst3::uint32> refs_{1};
};

class HostApplication final : public HostObject<HostApplication, vst3::IHostApplication> {
public:
    static Ref<HostApplication> make() { return Ref<HostApplication>::adopt(new HostApplication); }
    vst3::tresult TARSEL_VST_CALL getName(vst3::String128 name) override;
    vst3::tresult TARSEL_VST_CALL createInstance(vst3::TUID cid, vst3::TUID iid, void** obj) override;
};

// Parameter edits and restart requests from the plug-in, from any of its threads. The edit
// list and the restart flags have a lock each; no method holds both.
class ComponentHandler final : public HostObject<ComponentHandler, vst3::IComponentHandler> {
public:
    struct Edit {
        vst3::ParamID id;
        double value;
    };
    static Ref<ComponentHandler> make() { return Ref<ComponentHandler>::adopt(new ComponentHandler); }

    vst3::tresult TARSEL_VST_CALL beginEdit(vst3::ParamID) override { return vst3::kResultOk; }
    vst3::tresult TARSEL_VST_CALL performEdit(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::tresult TARSEL_VST_CALL endEdit(vst3::ParamID) override { return vst3::kResultOk; }
    vst3::tresult TARSEL_VST_CALL restartComponent(vst3::int32 flags) override;

    // Moves every edit into `into` (replacing its contents), in call order, leaving the list
    // empty. Both keep their storage, so steady use allocates nothing.
    void take_edits(std::vector<Edit>& into);
    vst3::uint32 restart_flags() const;
    void clear_restart_flags();

private:
    mutable std::mutex edits_lock_;
    std::vector<Edit> edits_;
    mutable std::mutex flags_lock_;
    vst3::uint32 restart_flags_ = 0;
};

// Used by one thread at a time (the one holding the instrument); no lock.
class EventList final : public HostObject<EventList, vst3::IEventList> {
public:
    static Ref<EventList> make() { return Ref<EventList>::adopt(new EventList); }
    vst3::int32 TARSEL_VST_CALL getEventCount() override { return vst3::int32(events_.size()); }
    vst3::tresult TARSEL_VST_CALL getEvent(vst3::int32 index, vst3::Event& e) override;
    vst3::tresult TARSEL_VST_CALL addEvent(vst3::Event& e) override;

    void clear() { events_.clear(); }
    void reserve(std::size_t n) { events_.reserve(n); }
    void push(const vst3::Event& e) { events_.push_back(e); }
    std::span<const vst3::Event> events() const { return events_; }

private:
    std::vector<vst3::Event> events_;
};

class ParamValueQueue final : public HostObject<ParamValueQueue, vst3::IParamValueQueue> {
public:
    struct Point {
        vst3::int32 offset;
        double value;
    };
    static Ref<ParamValueQueue> make(vst3::ParamID id) { return Ref<ParamValueQueue>::adopt(new ParamValueQueue(id)); }
    vst3::ParamID TARSEL_VST_CALL getParameterId() override { return id_; }
    vst3::int32 TARSEL_VST_CALL getPointCount() override { return vst3::int32(points_.size()); }
    vst3::tresult TARSEL_VST_CALL getPoint(vst3::int32 index, vst3::int32& sampleOffset,
                                           vst3::ParamValue& value) override;
    vst3::tresult TARSEL_VST_CALL addPoint(vst3::int32 sampleOffset, vst3::ParamValue value,
                                           vst3::int32& index) override;

    std::span<const Point> points() const { return points_; }
    // Empties the queue and gives it another parameter id, for reuse by ParameterChanges.
    void reset(vst3::ParamID id) {
        id_ = id;
        points_.clear();
    }

private:
    explicit ParamValueQueue(vst3::ParamID id) : id_(id) {}
    vst3::ParamID id_;
    std::vector<Point> points_;
};

// Queues in the order their parameter ids were first added. Used by one thread at a time.
class ParameterChanges final : public HostObject<ParameterChanges, vst3::IParameterChanges> {
public:
    static Ref<ParameterChanges> make() { return Ref<ParameterChanges>::adopt(new ParameterChanges); }
    vst3::int32 TARSEL_VST_CALL getParameterCount() override { return vst3::int32(queues_.size()); }
    vst3::IParamValueQueue* TARSEL_VST_CALL getParameterData(vst3::int32 index) override;
    vst3::IParamValueQueue* TARSEL_VST_CALL addParameterData(const vst3::ParamID& id, vst3::int32& index) override;

    // Releases every queue. A queue nobody else holds is kept aside and reused by a later
    // addParameterData, so steady use allocates nothing.
    void clear();
    // The queue of `id`, appended when missing; never null.
    ParamValueQueue* queue_for(vst3::ParamID id, vst3::int32* index = nullptr);
    std::span<const Ref<ParamValueQueue>> queues() const { return queues_; }

private:
    std::vector<Ref<ParamValueQueue>> queues_;
    std::vector<Ref<ParamValueQueue>> spare_;
};

// A growable byte stream; the position may lie past the end (a later write zero-fills the
// gap). A write that would take the stream past 2^30 bytes is refused with kOutOfMemory.
// Used by one thread at a time.
class MemoryStream final : public HostObject<MemoryStream, vst3::IBStream> {
public:
    static Ref<MemoryStream> make() { return Ref<MemoryStream>::adopt(new MemoryStream); }
    static Ref<MemoryStream> make(std::span<const std::uint8_t> bytes);

    vst3::tresult TARSEL_VST_CALL read(void* buffer, vst3::int32 numBytes, vst3::int32* numBytesRead) override;
    vst3::tresult TARSEL_VST_CALL write(void* buffer, vst3::int32 numBytes, vst3::int32* numBytesWritten) override;
    vst3::tresult TARSEL_VST_CALL seek(vst3::int64 pos, vst3::int32 mode, vst3::int64* result) override;
    vst3::tresult TARSEL_VST_CALL tell(vst3::int64* pos) override;

    const std::vector<std::uint8_t>& data() const { return data_; }
    std::uint64_t position() const { return position_; }
    void set_position(std::uint64_t p) { position_ = p; }

private:
    std::vector<std::uint8_t> data_;
    std::uint64_t position_ = 0;
};

// Typed values under text keys (the attribute id read as UTF-8, invalid sequences replaced
// by U+FFFD). Every method holds the list's lock for its whole run; getters never convert
// between kinds.
class AttributeList final : public HostObject<AttributeList, vst3::IAttributeList> {
public:
    using Value = std::variant<std::int64_t, double, std::u16string /* with its NUL */, std::vector<std::uint8_t>>;
    static Ref<AttributeList> make() { return Ref<AttributeList>::adopt(new AttributeList); }

    vst3::tresult TARSEL_VST_CALL setInt(vst3::AttrID id, vst3::int64 value) override;
    vst3::tresult TARSEL_VST_CALL getInt(vst3::AttrID id, vst3::int64& value) override;
    vst3::tresult TARSEL_VST_CALL setFloat(vst3::AttrID id, double value) override;
    vst3::tresult TARSEL_VST_CALL getFloat(vst3::AttrID id, double& value) override;
    vst3::tresult TARSEL_VST_CALL setString(vst3::AttrID id, const vst3::TChar* string) override;
    vst3::tresult TARSEL_VST_CALL getString(vst3::AttrID id, vst3::TChar* string, vst3::uint32 sizeInBytes) override;
    vst3::tresult TARSEL_VST_CALL setBinary(vst3::AttrID id, const void* data, vst3::uint32 sizeInBytes) override;
    vst3::tresult TARSEL_VST_CALL getBinary(vst3::AttrID id, const void*& data, vst3::uint32& sizeInBytes) override;

    std::size_t size() const;

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, Value> entries_;
};

class HostMessage final : public HostObject<HostMessage, vst3::IMessage> {
public:
    static Ref<HostMessage> make() { return Ref<HostMessage>::adopt(new HostMessage); }
    vst3::FIDString TARSEL_VST_CALL getMessageID() override;
    void TARSEL_VST_CALL setMessageID(vst3::FIDString id) override;
    vst3::IAttributeList* TARSEL_VST_CALL getAttributes() override { return attributes_.get(); }

private:
    HostMessage() : attributes_(AttributeList::make()) {}
    Ref<AttributeList> attributes_;
    std::mutex lock_;
    std::string message_id_;
};

// A client size the plug-in asked for through resizeView (right - left, bottom - top of its
// rectangle, in 64 bits: any pair of 32-bit edges fits); the editor window reads and clears
// it, bringing each side into the window system's range. Shared between the frame and the
// editor window, on the editor's thread.
struct PendingSize {
    std::optional<std::pair<std::int64_t, std::int64_t>> size;
};

// The editor's frame. On Linux it is also the view's run loop: a view registers its
// descriptors and timers here and the editor's thread drives them (run_loop()).
#if defined(_WIN32)
class PlugFrame final : public HostObject<PlugFrame, vst3::IPlugFrame> {
#else
class PlugFrame final : public HostObject<PlugFrame, vst3::IPlugFrame, vst3::linux_ui::IRunLoop> {
#endif
public:
    static Ref<PlugFrame> make(std::shared_ptr<PendingSize> pending) {
        return Ref<PlugFrame>::adopt(new PlugFrame(std::move(pending)));
    }
    vst3::tresult TARSEL_VST_CALL resizeView(vst3::IPlugView* view, vst3::ViewRect* newSize) override;

#if !defined(_WIN32)
    vst3::tresult TARSEL_VST_CALL registerEventHandler(vst3::linux_ui::IEventHandler* handler,
                                                       vst3::linux_ui::FileDescriptor fd) override {
        return run_loop_.add_handler(handler, fd);
    }
    vst3::tresult TARSEL_VST_CALL unregisterEventHandler(vst3::linux_ui::IEventHandler* handler) override {
        return run_loop_.remove_handler(handler);
    }
    vst3::tresult TARSEL_VST_CALL registerTimer(vst3::linux_ui::ITimerHandler* handler,
                                                vst3::linux_ui::TimerInterval ms) override {
        return run_loop_.add_timer(handler, ms);
    }
    vst3::tresult TARSEL_VST_CALL unregisterTimer(vst3::linux_ui::ITimerHandler* handler) override {
        return run_loop_.remove_timer(handler);
    }
#endif
    RunLoop& run_loop() { return run_loop_; }
    const std::shared_ptr<PendingSize>& pending_size() const { return pending_; }

private:
    explicit PlugFrame(std::shared_ptr<PendingSize> pending) : pending_(std::move(pending)) {}
    std::shared_ptr<PendingSize> pending_;
    RunLoop run_loop_;
};

// The text of an attribute or message id: bytes up to the NUL as UTF-8 with each invalid
// sequence replaced by U+FFFD; a null id gives "".
std::string attribute_id_to_string(const char* id);

// `bytes` as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view bytes);

}  // namespace tarsel::host
