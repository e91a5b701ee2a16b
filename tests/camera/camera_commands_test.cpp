// The camera's FFmpeg command lines, version reading and listing parsers, as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "camera/camera_commands.h"
#include "camera/device_rows.h"

using namespace tarsel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Args = std::vector<std::string>;

namespace {

// The input options; a device's ask for no input buffering, a looped file's do not.
Args head(bool device = true) {
    Args a = {"-hide_banner", "-nostats", "-loglevel", "error", "-nostdin", "-copyts"};
    if (device) a.insert(a.end(), {"-fflags", "nobuffer"});
    a.insert(a.end(), {"-flags", "low_delay", "-threads", "1", "-thread_queue_size", "64"});
    return a;
}

Args cat(std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Args rgba_out(const std::string& chain, const std::string& rate) {
    return {"-map", "0:v", "-an", "-sn", "-dn", "-vf", chain, "-pix_fmt", "rgba", "-f", "rawvideo",
            "-flush_packets", "1", rate, "passthrough", "tcp://127.0.0.1:5001"};
}

Args mjpeg_out(const std::string& rate, bool copy) {
    Args a = {"-map", "0:v", "-an", "-sn", "-dn", rate, "passthrough"};
    Args codec = copy ? Args{"-c:v", "copy"} : Args{"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p"};
    return cat({a, codec, {"-f", "mjpeg", "-flush_packets", "1", "tcp://127.0.0.1:5002"}});
}

// Each value is written in plain decimal with no exponent, and with as many digits as it needs and
// no more: 1e20 comes out as 21 digits, 1e-5 as "0.00001", and 1/3 stops after 16 threes.
TEST(CameraCommands, Numbers) {
    const std::vector<std::pair<double, std::string>> doubles = {
        {30.0, "30"}, {29.97, "29.97"}, {7.5, "7.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
        {1e-5, "0.00001"}, {-2.0, "-2"}, {1.0 / 3, "0.3333333333333333"}};
    for (const auto& [value, text] : doubles) EXPECT_EQ(command_number(value), text) << text;
    // The largest double is about 1.8e308, so with no exponent it is written as 309 integer digits
    // and no decimal point.
    EXPECT_EQ(command_number(std::numeric_limits<double>::max()).size(), 309u);
    EXPECT_EQ(command_number(std::int64_t{-12}), "-12");
}

TEST(CameraCommands, FrameSides) {
    // The side is raised to at least 2 and an odd side is lowered to the even one below it (3
    // gives 2, 641 gives 640). Anything above 16384 gives no side at all.
    const std::vector<std::pair<std::int32_t, std::optional<std::uint64_t>>> cases = {
        {-5, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 2}, {641, 640}, {640, 640}, {16384, 16384}, {16385, std::nullopt},
        {std::numeric_limits<std::int32_t>::max(), std::nullopt}};
    for (const auto& [requested, side] : cases) EXPECT_EQ(frame_side(requested), side) << requested;
}

TEST(CameraCommands, PreviewFilter) {
    struct Case {
        double fps, show_fps;
        std::int32_t turn;
        std::string chain;
    };
    // An fps filter is added only when show_fps is above zero and below fps (15 under 30), so 0,
    // 30 and 60 add none. The turn is taken modulo 4 as that many clockwise transposes: 4 adds
    // none, 5 adds one and -1 adds three. The fps filter comes first and the scale comes last.
    const std::vector<Case> cases = {
        {30, 0, 0, "scale=640:480:flags=bilinear"},
        {30, 15, 0, "fps=15,scale=640:480:flags=bilinear"},
        {30, 30, 0, "scale=640:480:flags=bilinear"},
        {30, 60, 0, "scale=640:480:flags=bilinear"},
        {30, 7.5, 4, "fps=7.5,scale=640:480:flags=bilinear"},
        {30, 0, 5, "transpose=clock,scale=640:480:flags=bilinear"},
        {30, 0, -1, "transpose=clock,transpose=clock,transpose=clock,scale=640:480:flags=bilinear"},
        {0.5, 0.25, 2, "fps=0.25,transpose=clock,transpose=clock,scale=640:480:flags=bilinear"},
    };
    for (const Case& c : cases) {
        CaptureRequest r;
        r.fps = c.fps;
        r.show_fps = c.show_fps;
        r.turn = c.turn;
        r.frame_w = 640;
        r.frame_h = 480;
        EXPECT_EQ(preview_filter(r), c.chain);
    }
}

TEST(CameraCommands, CaptureLines) {
    const std::string chain = "scale=320:240:flags=bilinear";
    struct Case {
        std::string codec;
        std::int32_t lowres;
        const DeviceRows* rows;
        Args expected;
    };
    const Args dshow_common = {"-f", "dshow", "-video_size", "1280x720", "-framerate", "29.97"};
    const Args v4l2_common = {"-f", "v4l2", "-video_size", "1280x720", "-framerate", "29.97"};
    // These rows pin the rules. A file is looped in real time and has no "nobuffer" option.
    // "-lowres" is written only when lowres is non-zero, and it goes ahead of "-f". Only an
    // "mjpeg" input is copied to the MJPEG output; every other input is re-encoded. On dshow,
    // lowercase "mjpeg" and "h264" go to -vcodec, and anything else, "H264" included, goes to
    // -pixel_format.
    const std::vector<Case> cases = {
        {"file", 2, &dshow_rows,
         cat({head(false), {"-re", "-stream_loop", "-1", "-i", "C:/v/a b.mkv"}, rgba_out(chain, "-fps_mode"),
              mjpeg_out("-fps_mode", false)})},
        {"mjpeg", 2, &dshow_rows,
         cat({head(), {"-lowres", "2"}, dshow_common, {"-vcodec", "mjpeg", "-i", "video=C:/v/a b.mkv"},
              rgba_out(chain, "-fps_mode"), mjpeg_out("-fps_mode", true)})},
        {"mjpeg", 0, &dshow_rows,
         cat({head(), dshow_common, {"-vcodec", "mjpeg", "-i", "video=C:/v/a b.mkv"}, rgba_out(chain, "-fps_mode"),
              mjpeg_out("-fps_mode", true)})},
        {"h264", 2, &dshow_rows,
         cat({head(), dshow_common, {"-vcodec", "h264", "-i", "video=C:/v/a b.mkv"}, rgba_out(chain, "-fps_mode"),
              mjpeg_out("-fps_mode", false)})},
        {"H264", 0, &dshow_rows,
         cat({head(), dshow_common, {"-pixel_format", "H264", "-i", "video=C:/v/a b.mkv"},
              rgba_out(chain, "-fps_mode"), mjpeg_out("-fps_mode", false)})},
        {"yuyv422", 0, &dshow_rows,
         cat({head(), dshow_common, {"-pixel_format", "yuyv422", "-i", "video=C:/v/a b.mkv"},
              rgba_out(chain, "-fps_mode"), mjpeg_out("-fps_mode", false)})},
        {"mjpeg", 1, &v4l2_rows,
         cat({head(), {"-lowres", "1"}, v4l2_common, {"-input_format", "mjpeg", "-i", "C:/v/a b.mkv"},
              rgba_out(chain, "-fps_mode"), mjpeg_out("-fps_mode", true)})},
        {"yuyv422", 0, &v4l2_rows,
         cat({head(), v4l2_common, {"-input_format", "yuyv422", "-i", "C:/v/a b.mkv"}, rgba_out(chain, "-fps_mode"),
              mjpeg_out("-fps_mode", false)})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec + (c.rows == &dshow_rows ? " dshow" : " v4l2"));
        // 320 x 240 is the preview size, and it matches the scale in `chain`. The ports 5001 and
        // 5002 are the ones that rgba_out and mjpeg_out expect.
        CaptureRequest r{"C:/v/a b.mkv", c.codec, 1280, 720, 29.97, 320, 240, 0, c.lowres, 0};
        Args built = capture_args(r, "-fps_mode", 5001, 5002);
        // A file input uses no device rows, so nothing in it is swapped.
        if (c.codec != "file") {
            // The built line uses this platform's rows; put the case's rows in their place.
            const Args platform = platform_device_rows().input(r);
            const Args wanted = c.rows->input(r);
            // This finds where the host's device options sit in the built line. ASSERT stops the
            // case if they are not there, so erase is never called at end(). erase gives back the
            // gap where the wanted rows are put.
            auto at = std::search(built.begin(), built.end(), platform.begin(), platform.end());
            ASSERT_NE(at, built.end());
            at = built.erase(at, at + static_cast<std::ptrdiff_t>(platform.size()));
            built.insert(at, wanted.begin(), wanted.end());
        }
        EXPECT_THAT(built, ElementsAreArray(c.expected));
    }
    // The rate option given is used as it stands, once for each of the two outputs, so "-vsync" is
    // found twice.
    CaptureRequest old{"cam", "file", 0, 0, 30, 2, 2, 0, 0, 0};
    const Args old_line = capture_args(old, "-vsync", 1, 2);
    EXPECT_EQ(std::count(old_line.begin(), old_line.end(), "-vsync"), 2);
}

TEST(CameraCommands, RecordAndListingLines) {
    // The recording copies MJPEG from the loopback port into Matroska without re-encoding, and -y
    // lets it overwrite a file already there. The path with a space stays a single argument.
    EXPECT_THAT(record_args(29.97, 6000, "C:/out put.mkv"),
                ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "mjpeg", "-framerate",
                            "29.97", "-i", "tcp://127.0.0.1:6000", "-c:v", "copy", "-f", "matroska", "C:/out put.mkv"));
    EXPECT_THAT(dshow_rows.list_devices(),
                ElementsAre("-hide_banner", "-list_devices", "true", "-f", "dshow", "-i", "dummy"));
    // The quotes inside the device name are kept as they are, because the arguments are passed as
    // a list and never through a shell.
    EXPECT_THAT(dshow_rows.list_options("Cam \"1\""),
                ElementsAre("-hide_banner", "-list_options", "true", "-f", "dshow", "-i", "video=Cam \"1\""));
    EXPECT_THAT(v4l2_rows.list_options("/dev/video0"),
                ElementsAre("-hide_banner", "-list_options", "true", "-f", "v4l2", "-i", "/dev/video0"));
    EXPECT_EQ(v4l2_rows.list_devices().size(), 7u);
}

TEST(CameraListing, DeviceLines) {
    // Only quoted names whose parenthesised kinds include "video" are kept. The audio-only device,
    // the "Alternative name" line, the line with a single quote and the header line are all
    // dropped. An empty name is kept, and so is a line with no "[dshow" prefix. For the inner
    // quotes, the name runs up to the last quote before " (".
    const std::vector<std::string> lines = {
        "[dshow @ 000001] \"Integrated Camera\" (video)",
        "[dshow @ 000001]   Alternative name \"@device_pnp_\\\\?\\usb#vid\"",
        "[dshow @ 000001] \"Microphone (Realtek)\" (audio)",
        "[dshow @ 000001] \"OBS Virtual Camera\" (audio, video)",
        "[dshow @ 000001] \" (video) without a name",
        "[dshow @ 000001] \"\" (video)",
        "\"Cam \"quoted\" inside\" (video) trailing",
        "[dshow @ 000001] DirectShow video devices (some may be both video and audio devices)",
    };
    EXPECT_THAT(parse_device_lines(lines),
                ElementsAre("Integrated Camera", "OBS Virtual Camera", "", "Cam \"quoted\" inside"));
}

TEST(CameraListing, FormatLines) {
    struct Case {
        std::string line;
        std::optional<CameraFormat> format;
    };
    const std::string prefix = "[dshow @ 0000020d]   ";
    // The codec is whichever of vcodec and pixel_format comes first, and only the "max" size and
    // rate count. A max below 320 x 240 on either side is refused: 320x239 is refused. A missing
    // or non-numeric rate becomes 30. Plus signs and an empty codec are accepted. A size that is
    // malformed or too large, a line with no max, or the key "codec=" gives nothing. U+3000 counts
    // as a space.
    const std::vector<Case> cases = {
        {prefix + "vcodec=mjpeg  min s=640x480 fps=5 max s=1280x720 fps=30", CameraFormat{"mjpeg", 1280, 720, 30}},
        {prefix + "pixel_format=yuyv422  min s=640x480 fps=5 max s=640x480 fps=29.97",
         CameraFormat{"yuyv422", 640, 480, 29.97}},
        {prefix + "pixel_format=nv12 vcodec=h264 min s=640x480 fps=5 max s=1920x1080 fps=60",
         CameraFormat{"nv12", 1920, 1080, 60}},
        {prefix + "vcodec=h264 pixel_format=nv12 min s=640x480 fps=5 max s=1920x1080 fps=60",
         CameraFormat{"h264", 1920, 1080, 60}},
        {prefix + "vcodec=mjpeg  min s=160x120 fps=5 max s=160x120 fps=30", std::nullopt},
        {prefix + "vcodec=mjpeg  max s=320x239 fps=30", std::nullopt},
        {prefix + "vcodec=mjpeg  max s=320x240 fps=abc", CameraFormat{"mjpeg", 320, 240, 30}},
        {prefix + "vcodec=mjpeg  max s=320x240", CameraFormat{"mjpeg", 320, 240, 30}},
        {prefix + "vcodec=mjpeg  max s=320x240 rate=5", CameraFormat{"mjpeg", 320, 240, 30}},
        {prefix + "vcodec=mjpeg  max s=+640x+480 fps=+15", CameraFormat{"mjpeg", 640, 480, 15}},
        {prefix + "vcodec=  max s=640x480 fps=30", CameraFormat{"", 640, 480, 30}},
        {prefix + "vcodec=mjpeg  max s=1280 fps=30", std::nullopt},
        {prefix + "vcodec=mjpeg  max s=1280xabc fps=30", std::nullopt},
        {prefix + "vcodec=mjpeg  max s=99999999999x480 fps=30", std::nullopt},
        {prefix + "vcodec=mjpeg  min s=640x480 fps=30", std::nullopt},
        {prefix + "codec=mjpeg  max s=640x480 fps=30", std::nullopt},
        {prefix + "vcodec=mjpeg\u3000max s=640x480\u3000fps=25", CameraFormat{"mjpeg", 640, 480, 25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::optional<CameraFormat> got = parse_format_line(c.line);
        // ASSERT ends the case before `c.format` or `got` is dereferenced when only one of them
        // holds a value.
        ASSERT_EQ(got.has_value(), c.format.has_value());
        if (!got) continue;
        EXPECT_EQ(got->codec, c.format->codec);
        EXPECT_EQ(got->w, c.format->w);
        EXPECT_EQ(got->h, c.format->h);
        // Exact equality is used for the rate because both sides come from the same decimal text,
        // for example 29.97.
        EXPECT_EQ(got->fps, c.format->fps);
    }
}

}  // namespace
