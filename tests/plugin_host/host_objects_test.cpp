// The host objects as a plug-in sees them, through their interface pointers.
#include "host_objects.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include "vst3/base.h"

// While t_fail_allocations is set on a thread, every allocation through operator new on it
// fails: the tests below show that no host method a plug-in calls lets that failure out.
#include "failing_allocations.h"

namespace tarsel::host {
namespace {

using namespace vst3;

#if defined(_WIN32)
// COM-compatible: the first word and the two halves of the second little-endian, the rest
// as written; result codes are HRESULTs.
TEST(Vst3Ids, WindowsIdsAreComOrderedAndResultCodesAreHresults) {
    // On Windows the first 32-bit word is stored with its bytes reversed (0x01020304 becomes 4, 3,
    // 2, 1). The second word is split into two 16-bit halves, each reversed (6, 5, 8, 7). The last
    // eight bytes keep their written order.
    const Uid u = make_uid(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10);
    const Uid want = {4, 3, 2, 1, 6, 5, 8, 7, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(u, want);
    EXPECT_EQ(FUnknown::iid, (Uid{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}));
    EXPECT_EQ(kNoInterface, tresult(0x80004002u));
    EXPECT_EQ(kInvalidArgument, tresult(0x80070057u));
    EXPECT_EQ(kInternalError, tresult(0x80004005u));
    EXPECT_EQ(kOutOfMemory, tresult(0x8007000Eu));
}
#else
TEST(Vst3Ids, LinuxIdsFollowTheWrittenHexAndResultCodesAreSmall) {
    // Here the bytes follow the hex digits in order, so the four words give the values 1 through
    // 16.
    const Uid u = make_uid(0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(u[std::size_t(i)], i + 1);
    EXPECT_EQ(kNoInterface, -1);
    EXPECT_EQ(kInvalidArgument, 2);
    EXPECT_EQ(kInternalError, 4);
    EXPECT_EQ(kOutOfMemory, 6);
}
#endif

TEST(HostObjects, QueryInterfaceAnswersFUnknownAndItsOwnInterfaceOnly) {
    auto stream = MemoryStream::make();
    IBStream* raw = stream.get();
    void* out = nullptr;
    // A successful query hands back the same pointer and adds a reference, raising the count from
    // 1 to 2. The following release brings it back to 1.
    EXPECT_EQ(raw->queryInterface(uid_arg(FUnknown::iid), &out), kResultOk);
    EXPECT_EQ(out, static_cast<void*>(raw));
    EXPECT_EQ(stream->ref_count(), 2u);
    EXPECT_EQ(raw->release(), 1u);
    // out is given a sentinel value so that a failed query which wrote anything into it would be
    // seen. Failures must leave it as it was.
    void* untouched = &out;
    out = untouched;
    EXPECT_EQ(raw->queryInterface(uid_arg(IParamValueQueue::iid), &out), kNoInterface);
    EXPECT_EQ(raw->queryInterface(uid_arg(IAttributeList::iid), &out), kNoInterface);
    EXPECT_EQ(out, untouched);
    // The successful IBStream query adds a reference, which the release below gives back.
    EXPECT_EQ(raw->queryInterface(uid_arg(IBStream::iid), &out), kResultOk);
    raw->release();
}

TEST(HostObjects, MessagesOwnTheirAttributesWhichMayOutliveThem) {
    auto app = HostApplication::make();
    String128 name;
    // The buffer is prefilled with 0xAB so that any unit written past the terminator would show.
    // The name takes 14 units plus a NUL at index 14, so index 15 must keep the fill.
    std::memset(name, 0xAB, sizeof name);
    EXPECT_EQ(app->getName(name), kResultOk);
    EXPECT_EQ(std::u16string(name), u"QuenvaleTarsel");
    EXPECT_EQ(name[15], char16(0xABAB));  // nothing written past the NUL
    EXPECT_EQ(app->getName(nullptr), kInvalidArgument);

    TUID msg_id, list_id, unknown_id;
    std::memcpy(msg_id, IMessage::iid.data(), 16);
    std::memcpy(list_id, IAttributeList::iid.data(), 16);
    std::memcpy(unknown_id, FUnknown::iid.data(), 16);
    // obj starts out pointing at itself, so a failed createInstance that sets it to null can be
    // observed.
    void* obj = &obj;
    EXPECT_EQ(app->createInstance(msg_id, unknown_id, &obj), kResultFalse);
    EXPECT_EQ(obj, nullptr);
    // A null class id is answered with kResultFalse, while a null output pointer is answered with
    // kInvalidArgument.
    EXPECT_EQ(app->createInstance(nullptr, msg_id, &obj), kResultFalse);
    EXPECT_EQ(app->createInstance(msg_id, msg_id, nullptr), kInvalidArgument);
    ASSERT_EQ(app->createInstance(msg_id, msg_id, &obj), kResultOk);
    auto* message = static_cast<IMessage*>(obj);
    EXPECT_STREQ(message->getMessageID(), "");
    message->setMessageID("note");
    // A null id leaves the previous id, "note", in place.
    message->setMessageID(nullptr);
    EXPECT_STREQ(message->getMessageID(), "note");
    IAttributeList* attrs = message->getAttributes();
    // The extra reference keeps the list alive after the message's release returns 0, which shows
    // the message is gone while the list is not.
    attrs->addRef();
    attrs->setInt("k", 5);
    EXPECT_EQ(message->release(), 0u);
    int64 v = 0;
    EXPECT_EQ(attrs->getInt("k", v), kResultOk);  // still alive through our reference
    EXPECT_EQ(v, 5);
    EXPECT_EQ(attrs->release(), 0u);

    ASSERT_EQ(app->createInstance(list_id, list_id, &obj), kResultOk);
    static_cast<IAttributeList*>(obj)->release();
}

TEST(HostObjects, AttributeListKeepsOneKindPerKeyAndCutsStrings) {
    auto list = AttributeList::make();
    IAttributeList* a = list.get();
    int64 i = 0;
    double f = 0;
    a->setInt("x", 1);
    // Setting a string on a key that holds an int replaces the entry: the size stays 1 and the int
    // is no longer readable.
    a->setString("x", u"hello");
    EXPECT_EQ(a->getInt("x", i), kResultFalse);
    EXPECT_EQ(list->size(), 1u);

    char16 buf[8];
    std::memset(buf, 0x11, sizeof buf);
    // The size argument counts bytes. Six bytes hold three units, so the result is "he" plus a
    // NUL, and buf[3] keeps its fill. With 16 bytes, all of "hello" and its NUL fit.
    EXPECT_EQ(a->getString("x", buf, 6), kResultOk);
    EXPECT_EQ(std::u16string(buf), u"he");
    EXPECT_EQ(buf[3], char16(0x1111));
    EXPECT_EQ(a->getString("x", buf, 0), kResultFalse);
    EXPECT_EQ(a->getString("x", buf, 1), kResultFalse);  // room for no unit: nothing written
    EXPECT_EQ(a->getString("x", buf, sizeof buf), kResultOk);
    EXPECT_EQ(std::u16string(buf), u"hello");
    EXPECT_EQ(a->setString("y", nullptr), kInvalidArgument);

    a->setFloat("f", 0.5);
    EXPECT_EQ(a->getInt("f", i), kResultFalse);
    EXPECT_EQ(a->getFloat("f", f), kResultOk);
    EXPECT_EQ(f, 0.5);

    const void* data = nullptr;
    uint32 size = 99;
    // A null pointer with length 0 stores an empty value, which reads back as present with size 0.
    a->setBinary("b", nullptr, 0);
    EXPECT_EQ(a->getBinary("b", data, size), kResultOk);
    EXPECT_EQ(size, 0u);
    const std::uint8_t bytes[3] = {1, 2, 3};
    a->setBinary("b", bytes, 3);
    ASSERT_EQ(a->getBinary("b", data, size), kResultOk);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(std::memcmp(data, bytes, 3), 0);
    EXPECT_EQ(a->getBinary("missing", data, size), kResultFalse);

    // Ids are read as UTF-8 with repairs; a null id is the empty key.
    a->setInt(nullptr, 7);
    EXPECT_EQ(a->getInt("", i), kResultOk);
    EXPECT_EQ(i, 7);
    // The lone byte 0xFF is stored under the UTF-8 encoding of the replacement character U+FFFD.
    a->setInt("\xff", 8);
    EXPECT_EQ(a->getInt("\xEF\xBF\xBD", i), kResultOk);
    EXPECT_EQ(i, 8);
}

TEST(HostObjects, MemoryStreamGrowsFillsGapsAndRefusesBadSeeks) {
    auto s = MemoryStream::make();
    IBStream* st = s.get();
    char four[4] = {1, 2, 3, 4}, two[2] = {5, 6};
    int32 done = 0;
    int64 pos = 0;
    EXPECT_EQ(st->write(four, 4, &done), kResultOk);
    EXPECT_EQ(done, 4);
    // A seek past the end is allowed. The next write grows the data to 12 bytes and fills bytes 4
    // to 9 with zeros.
    EXPECT_EQ(st->seek(10, kIBSeekSet, &pos), kResultOk);
    st->write(two, 2, nullptr);
    ASSERT_EQ(s->data().size(), 12u);
    for (int i = 4; i < 10; ++i) EXPECT_EQ(s->data()[std::size_t(i)], 0);
    EXPECT_EQ(s->data()[11], 6);
    st->seek(20, kIBSeekSet, nullptr);
    // A zero-length write at position 20 still extends the data to 20 bytes.
    EXPECT_EQ(st->write(two, 0, nullptr), kResultOk);
    EXPECT_EQ(s->data().size(), 20u);
    EXPECT_EQ(st->write(nullptr, 1, nullptr), kInvalidArgument);
    EXPECT_EQ(st->write(two, -1, nullptr), kInvalidArgument);

    st->seek(0, kIBSeekSet, nullptr);
    // A read with a null buffer skips bytes: it reports 5 done and moves the position to 5.
    EXPECT_EQ(st->read(nullptr, 5, &done), kResultOk);
    EXPECT_EQ(done, 5);
    EXPECT_EQ(st->tell(&pos), kResultOk);
    EXPECT_EQ(pos, 5);
    // Seeking -2 from the end of 20 bytes gives 18, so a read of 8 returns only the last 2 bytes.
    st->seek(-2, kIBSeekEnd, &pos);
    EXPECT_EQ(pos, 18);
    char back[8];
    EXPECT_EQ(st->read(back, 8, &done), kResultOk);
    EXPECT_EQ(done, 2);
    // Reading at a position past the end, or with a negative count, succeeds with 0 bytes.
    st->seek(30, kIBSeekSet, nullptr);
    EXPECT_EQ(st->read(back, 8, &done), kResultOk);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(st->read(back, -3, &done), kResultOk);
    EXPECT_EQ(done, 0);

    st->seek(0, kIBSeekSet, nullptr);
    // Each refused seek leaves the position unchanged: a target below 0, an unknown mode 3, and
    // INT64_MAX from the end (20 + INT64_MAX, which overflows) are all rejected.
    EXPECT_EQ(st->seek(-1, kIBSeekCur, &pos), kInvalidArgument);
    EXPECT_EQ(st->seek(0, 3, &pos), kInvalidArgument);
    EXPECT_EQ(st->seek(INT64_MAX, kIBSeekEnd, &pos), kInvalidArgument);
    EXPECT_EQ(s->position(), 0u);
    EXPECT_EQ(st->tell(nullptr), kInvalidArgument);
}

// A write after a seek far past the end asks for more than any state holds: refused with
// kOutOfMemory, the stream unchanged, nothing thrown.
TEST(HostObjects, MemoryStreamRefusesWritesPastItsLimit) {
    auto s = MemoryStream::make();
    IBStream* st = s.get();
    char one[1] = {7};
    int32 done = -1;
    // Each seek target is accepted. Even a write at 1 << 30 needs more than the limit allows. A
    // refused write leaves done at -1, the data empty, and the position at the seek target.
    for (const int64 at : {int64{1} << 62, INT64_MAX, int64{1} << 30}) {
        ASSERT_EQ(st->seek(at, kIBSeekSet, nullptr), kResultOk);
        EXPECT_EQ(st->write(one, 1, &done), kOutOfMemory) << at;
        EXPECT_EQ(done, -1);
        EXPECT_TRUE(s->data().empty());
        EXPECT_EQ(s->position(), std::uint64_t(at));
    }
}

TEST(HostObjects, EventAndParameterListsIndexAsThePluginExpects) {
    auto events = EventList::make();
    Event e{};
    e.sampleOffset = 1;
    events->addEvent(e);
    e.sampleOffset = 2;
    events->addEvent(e);
    Event got{};
    // A negative index is answered with the first event, while index 2, one past the last, is
    // answered with kResultFalse.
    EXPECT_EQ(events->getEvent(-1, got), kResultOk);
    EXPECT_EQ(got.sampleOffset, 1);
    EXPECT_EQ(events->getEvent(2, got), kResultFalse);

    auto changes = ParameterChanges::make();
    int32 index = -1;
    IParamValueQueue* q = changes->addParameterData(9, index);
    EXPECT_EQ(index, 0);
    // Asking again for id 9 returns the existing queue instead of adding one, so the count stays
    // 1.
    EXPECT_EQ(changes->addParameterData(9, index), q);
    EXPECT_EQ(changes->getParameterCount(), 1);
    EXPECT_EQ(changes->getParameterData(-3), q);
    EXPECT_EQ(changes->getParameterData(1), nullptr);
    // Points keep the order in which they were added, not offset order. getPoint(-5) gives the
    // first one added, with offset 100.
    q->addPoint(100, 0.1, index);
    q->addPoint(0, 0.2, index);
    EXPECT_EQ(index, 1);
    int32 offset = 0;
    double value = 0;
    EXPECT_EQ(q->getPoint(-5, offset, value), kResultOk);
    EXPECT_EQ(offset, 100);
    EXPECT_EQ(q->getPoint(2, offset, value), kResultFalse);

    // A queue the plug-in kept survives the list's clearing, and is not reused.
    q->addRef();
    // clear drops the list's own references. The queue held by addRef keeps its two points, and
    // the next addParameterData returns a new, empty queue.
    changes->clear();
    EXPECT_EQ(changes->getParameterCount(), 0);
    EXPECT_EQ(q->getPointCount(), 2);
    IParamValueQueue* fresh = changes->addParameterData(4, index);
    EXPECT_NE(fresh, q);
    EXPECT_EQ(fresh->getPointCount(), 0);
    q->release();
}

TEST(HostObjects, HandlerCollectsEditsAndFlagsFromAnyThread) {
    auto h = ComponentHandler::make();
    // Edits and a restart flag arrive from another thread while this thread raises a different
    // flag. Edits keep their call order, take_edits empties the collection, and the flags combine
    // by OR.
    std::thread t([&] {
        for (int i = 0; i < 1000; ++i) h->performEdit(ParamID(i), i * 0.001);
        h->restartComponent(kIoChanged);
    });
    h->restartComponent(kMidiCCAssignmentChanged);
    t.join();
    std::vector<ComponentHandler::Edit> edits;
    h->take_edits(edits);
    ASSERT_EQ(edits.size(), 1000u);
    EXPECT_EQ(edits[999].id, 999u);
    h->take_edits(edits);
    EXPECT_TRUE(edits.empty());
    EXPECT_EQ(h->restart_flags(), uint32(kIoChanged | kMidiCCAssignmentChanged));
    h->clear_restart_flags();
    EXPECT_EQ(h->restart_flags(), 0u);
}

// A view that records onSize and fails it.
class FakeView final : public HostObject<FakeView, IPlugView> {
public:
    // seen records the last rect passed to onSize, and onSize then reports an error.
    ViewRect seen{};
    tresult TARSEL_VST_CALL isPlatformTypeSupported(FIDString) override { return kResultOk; }
    tresult TARSEL_VST_CALL attached(void*, FIDString) override { return kResultOk; }
    tresult TARSEL_VST_CALL removed() override { return kResultOk; }
    tresult TARSEL_VST_CALL onWheel(float) override { return kResultOk; }
    tresult TARSEL_VST_CALL onKeyDown(char16, int16, int16) override { return kResultOk; }
    tresult TARSEL_VST_CALL onKeyUp(char16, int16, int16) override { return kResultOk; }
    tresult TARSEL_VST_CALL getSize(ViewRect*) override { return kResultOk; }
    tresult TARSEL_VST_CALL onSize(ViewRect* r) override {
        seen = *r;
        return kInternalError;
    }
    tresult TARSEL_VST_CALL onFocus(TBool) override { return kResultOk; }
    tresult TARSEL_VST_CALL setFrame(IPlugFrame*) override { return kResultOk; }
    tresult TARSEL_VST_CALL canResize() override { return kResultOk; }
    tresult TARSEL_VST_CALL checkSizeConstraint(ViewRect*) override { return kResultOk; }
};

TEST(PlugFrame, ResizeStoresTheSizeAndTellsTheView) {
    auto pending = std::make_shared<PendingSize>();
    auto frame = PlugFrame::make(pending);
    auto view = Ref<FakeView>::adopt(new FakeView);
    ViewRect r{10, 10, 410, 310};
    // The stored size is the rect's width and height (410 - 10 = 400, 310 - 10 = 300). The view
    // still gets the rect, and resizeView succeeds even though the view's onSize fails.
    EXPECT_EQ(frame->resizeView(view.get(), &r), kResultOk);
    ASSERT_TRUE(pending->size);
    EXPECT_EQ(*pending->size, (std::pair<std::int64_t, std::int64_t>{400, 300}));
    EXPECT_EQ(view->seen.right, 410);
    EXPECT_EQ(frame->resizeView(nullptr, &r), kInvalidArgument);
    EXPECT_EQ(frame->resizeView(view.get(), nullptr), kInvalidArgument);
    // Edges far apart: the sizes do not fit in 32 bits and are kept whole.
    ViewRect wide{INT32_MIN, INT32_MIN, INT32_MAX, 0};
    EXPECT_EQ(frame->resizeView(view.get(), &wide), kResultOk);
    // The width is INT32_MAX - INT32_MIN = 4294967295 and the height is 0 - INT32_MIN =
    // 2147483648.
    EXPECT_EQ(*pending->size, (std::pair<std::int64_t, std::int64_t>{4294967295LL, 2147483648LL}));
}

// The run loop is what a view on Linux asks its frame for; on Windows the frame answers
// IPlugFrame alone.
#if defined(_WIN32)
TEST(PlugFrame, AnswersNoRunLoopOnWindows) {
    auto frame = PlugFrame::make(std::make_shared<PendingSize>());
    void* obj = nullptr;
    // The Windows frame refuses the run-loop interface, yet it answers IPlugFrame with an added
    // reference that must be released.
    EXPECT_EQ(frame->queryInterface(uid_arg(linux_ui::IRunLoop::iid), &obj), kNoInterface);
    EXPECT_EQ(frame->queryInterface(uid_arg(IPlugFrame::iid), &obj), kResultOk);
    static_cast<IPlugFrame*>(obj)->release();
}
#else
// Counts descriptor and timer callbacks. Reading one byte per callback drains the pipe, so a
// single write fires the handler once. remove_self makes the handler unregister itself from inside
// its own callback.
class CountingHandler final
    : public HostObject<CountingHandler, linux_ui::IEventHandler, linux_ui::ITimerHandler> {
public:
    int fd_calls = 0, timer_calls = 0;
    RunLoop* loop = nullptr;
    bool remove_self = false;
    void TARSEL_VST_CALL onFDIsSet(int fd) override {
        ++fd_calls;
        char c;
        (void)::read(fd, &c, 1);
        if (remove_self) loop->remove_handler(this);
    }
    void TARSEL_VST_CALL onTimer() override {
        ++timer_calls;
        if (remove_self) loop->remove_timer(this);
    }
};

TEST(PlugFrame, RunLoopServesDescriptorsAndTimersOfTheView) {
    auto frame = PlugFrame::make(std::make_shared<PendingSize>());
    void* obj = nullptr;
    ASSERT_EQ(frame->queryInterface(uid_arg(linux_ui::IRunLoop::iid), &obj), kResultOk);
    auto* loop = static_cast<linux_ui::IRunLoop*>(obj);
    auto h = Ref<CountingHandler>::adopt(new CountingHandler);
    h->loop = &frame->run_loop();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);

    EXPECT_EQ(loop->registerEventHandler(nullptr, fds[0]), kInvalidArgument);
    EXPECT_EQ(loop->registerEventHandler(h.get(), fds[0]), kResultOk);
    EXPECT_EQ(loop->registerTimer(h.get(), 5), kResultOk);
    // One reference comes from adopt, plus one for each registration.
    EXPECT_EQ(h->ref_count(), 3u);
    EXPECT_EQ(frame->run_loop().fds(), std::vector<int>{fds[0]});

    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // A zero wait is enough here, because the pipe already holds a byte when the loop runs.
    frame->run_loop().run_once(0);
    EXPECT_EQ(h->fd_calls, 1);
    const auto start = std::chrono::steady_clock::now();
    // With a 5 ms timer, each wait of up to 100 ms lets timers fire. Five seconds bound the whole
    // wait.
    while (h->timer_calls < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        frame->run_loop().run_once(100);
    EXPECT_GE(h->timer_calls, 2);

    // A handler may unregister itself while being called.
    h->remove_self = true;
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    frame->run_loop().run_once(1000);
    EXPECT_EQ(frame->run_loop().handler_count(), 0u);
    while (frame->run_loop().timer_count() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
        frame->run_loop().run_once(100);
    EXPECT_EQ(frame->run_loop().timer_count(), 0u);
    // A timer that has already removed itself is answered with kResultFalse. A count of 1 shows
    // both registrations gave back their references.
    EXPECT_EQ(loop->unregisterTimer(h.get()), kResultFalse);
    EXPECT_EQ(h->ref_count(), 1u);
    // Gives back the reference that queryInterface added.
    loop->release();
    ::close(fds[0]);
    ::close(fds[1]);
}

#endif

// Every method a plug-in calls that must allocate, called while allocations fail: each
// answers with its result code (a null queue from addParameterData), nothing is thrown
// into the caller, and the object is left as it was.
TEST(HostObjects, FailedAllocationsAreAnsweredNotThrown) {
    auto app = HostApplication::make();
    auto handler = ComponentHandler::make();
    auto events = EventList::make();
    auto changes = ParameterChanges::make();
    auto queue = ParamValueQueue::make(3);
    auto stream = MemoryStream::make();
    auto attributes = AttributeList::make();
    auto message = HostMessage::make();
    // Longer than any string kept inside its object, so the key is allocated.
    const char* id = "an attribute id longer than a short string";
    const TChar text[] = {'a', 'b', 0};
    char bytes[4] = {1, 2, 3, 4};
    Event event{};
    int32 index = -1;
    // made starts out non-null so that createInstance setting it to null on failure is visible.
    void* made = &index;
    TUID message_id;
    std::memcpy(message_id, IMessage::iid.data(), 16);
    struct Case {
        const char* what;
        std::function<tresult()> call;
        std::function<bool()> unchanged;
    };
    const std::vector<Case> cases = {
        {"createInstance", [&] { return app->createInstance(message_id, message_id, &made); },
         [&] { return made == nullptr; }},
        {"performEdit", [&] { return handler->performEdit(1, 0.5); },
         [&] {
             std::vector<ComponentHandler::Edit> edits;
             handler->take_edits(edits);
             return edits.empty();
         }},
        {"addEvent", [&] { return events->addEvent(event); }, [&] { return events->getEventCount() == 0; }},
        {"addPoint", [&] { return queue->addPoint(0, 0.5, index); }, [&] { return queue->getPointCount() == 0; }},
        {"addParameterData",
         [&] { return changes->addParameterData(5, index) == nullptr ? kOutOfMemory : kResultOk; },
         [&] { return changes->getParameterCount() == 0; }},
        {"write", [&] { return stream->write(bytes, 4, nullptr); }, [&] { return stream->data().empty(); }},
        {"setInt", [&] { return attributes->setInt(id, 1); }, [&] { return attributes->size() == 0; }},
        {"setFloat", [&] { return attributes->setFloat(id, 1.0); }, [&] { return attributes->size() == 0; }},
        {"setString", [&] { return attributes->setString(id, text); }, [&] { return attributes->size() == 0; }},
        {"setBinary", [&] { return attributes->setBinary(id, bytes, 4); }, [&] { return attributes->size() == 0; }},
        {"getInt",
         [&] {
             int64 v = 0;
             // The long id must be turned into an allocated key even for a lookup, so this read
             // also answers kOutOfMemory.
             return attributes->getInt(id, v);
         },
         [&] { return attributes->size() == 0; }},
        {"setMessageID",
         [&] {
             // setMessageID returns nothing, so failure is judged by whether the id stayed empty.
             message->setMessageID(id);
             return std::string_view(message->getMessageID()).empty() ? kOutOfMemory : kResultOk;
         },
         [&] { return std::string_view(message->getMessageID()).empty(); }},
    };
    for (const Case& c : cases) {
        tresult got = kResultOk;
        bool thrown = false;
        // Allocations fail only around the call itself, so the test's own expectations and
        // messages can still allocate.
        t_fail_allocations = true;
        try {
            got = c.call();
        } catch (...) {
            thrown = true;
        }
        t_fail_allocations = false;
        EXPECT_FALSE(thrown) << c.what;
        EXPECT_EQ(got, kOutOfMemory) << c.what;
        EXPECT_TRUE(c.unchanged()) << c.what;
    }
    // Each works again once memory is there.
    for (const Case& c : cases) EXPECT_NE(c.call(), kOutOfMemory) << c.what;
    if (made != nullptr) static_cast<IMessage*>(made)->release();
}

#if !defined(_WIN32)
// Registrations made while allocations fail answer kOutOfMemory and leave nothing behind. The
// handler's count stays 1, no timer is pending (-1), and no descriptor is watched.
TEST(PlugFrame, RunLoopRegistrationsAnswerFailedAllocations) {
    auto frame = PlugFrame::make(std::make_shared<PendingSize>());
    auto handler = Ref<CountingHandler>::adopt(new CountingHandler);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    t_fail_allocations = true;
    const tresult timer = frame->registerTimer(handler.get(), 10);
    const tresult watch = frame->registerEventHandler(handler.get(), fds[0]);
    t_fail_allocations = false;
    EXPECT_EQ(timer, kOutOfMemory);
    EXPECT_EQ(watch, kOutOfMemory);
    EXPECT_EQ(handler->ref_count(), 1u);
    EXPECT_EQ(frame->run_loop().ms_to_next_timer(), -1);
    EXPECT_TRUE(frame->run_loop().fds().empty());
    ::close(fds[0]);
    ::close(fds[1]);
}
#endif

}  // namespace
}  // namespace tarsel::host
