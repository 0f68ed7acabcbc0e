/*
 * Checks how GIF data becomes images: the per-frame delay rule, the delays and frame sizes the
 * decoder reports, the summed duration of an animation, the fall back to still images, truncated
 * and oversized input, and the choice between @2x and plain files by screen scale. Test GIFs come
 * from makeGif, whose per-frame delay is in hundredths of a second, as the expectations show (5
 * reads back as 0.05 s). The fixture's TestEnvironment supplies the screen scale and the log that
 * the memory test reads.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "hud/ZJGifImage.h"
#include "support/GifFixture.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

using test::GifFrameSpec;
using test::makeGif;

// A source whose frames say what a test wants about their delays.
class FakeSource : public ImageSource {
public:
    // Reports one frame with no pixels and gives back the stored properties for any index, so
    // zj_getFrameDurationWithIndex can be fed delay combinations an encoder would not produce,
    // including none at all.
    explicit FakeSource(std::optional<GifFrameProperties> properties) : properties_(properties) {}
    size_t count() const override { return 1; }
    std::shared_ptr<const Image> createImageAtIndex(size_t, double) const override {
        return nullptr;
    }
    std::optional<GifFrameProperties> gifPropertiesAtIndex(size_t) const override {
        return properties_;
    }

private:
    std::optional<GifFrameProperties> properties_;
};

TEST(GifDelay, TheUnclampedDelayWinsAndTinyDelaysCountAsATenth) {
    struct Case {
        std::optional<GifFrameProperties> properties;
        float seconds;
    };
    // Traced row by row: an unclamped delay of 0 or 0.01 becomes 0.1 but 0.011 is kept, so the
    // cut-off lies between them; an unclamped 0.05 beats a clamped 0.1; the clamped delay counts
    // only when the unclamped one is absent; empty or missing properties give 0.1.
    const Case cases[] = {
        {GifFrameProperties{0.0, std::nullopt}, 0.1f},
        {GifFrameProperties{0.01, std::nullopt}, 0.1f},
        {GifFrameProperties{0.011, std::nullopt}, 0.011f},
        {GifFrameProperties{0.05, 0.1}, 0.05f},
        {GifFrameProperties{std::nullopt, 0.07}, 0.07f},
        {GifFrameProperties{}, 0.1f},
        {std::nullopt, 0.1f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(zj_getFrameDurationWithIndex(0, FakeSource(c.properties)), c.seconds);
}

TEST(GifDecoding, FramesCarryTheirDelaysAsTheDecoderReportsThem) {
    // The frames have delays of 5, 0 and 20 hundredths, then one with no delay; that last frame
    // reads back with no GIF properties, and frame 1 keeps an unclamped 0 beside a clamped 0.1.
    auto data = makeGif(8, 8, {{5}, {0}, {20}, {std::nullopt}});
    auto source = ImageSource::createWithData(data);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->count(), 4u);
    EXPECT_EQ(source->gifPropertiesAtIndex(0)->unclampedDelayTime, 0.05);
    EXPECT_EQ(source->gifPropertiesAtIndex(0)->delayTime, 0.05);
    EXPECT_EQ(source->gifPropertiesAtIndex(1)->unclampedDelayTime, 0.0);
    EXPECT_EQ(source->gifPropertiesAtIndex(1)->delayTime, 0.1);
    EXPECT_FALSE(source->gifPropertiesAtIndex(3));
    // Asking for scale 2 keeps the 8 pixel width but halves the size in points to 4 × 4.
    auto frame = source->createImageAtIndex(2, 2.0);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->pixelWidth(), 8);
    EXPECT_EQ(frame->size(), (Size{4, 4}));
    EXPECT_EQ(frame->pixels()[3], 255);
}

struct GifImageTest : ::testing::Test {
    test::TestEnvironment env;
};

TEST_F(GifImageTest, ThreeFramesLastTheSumOfTheirDelays) {
    auto image = zj_gifWithData(makeGif(6, 4, {{5}, {0}, {20}}));
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->isAnimated());
    EXPECT_EQ(image->images().size(), 3u);
    // 0.05 + 0.1 (the zero delay counted as a tenth) + 0.2 = 0.35 seconds.
    EXPECT_NEAR(image->duration(), 0.35, 1e-6);
    EXPECT_EQ(image->images()[0]->scale(), 3);
    // No delays at all: a tenth of a second per frame.
    EXPECT_NEAR(zj_gifWithData(makeGif(2, 2, {{}, {}, {}, {}}))->duration(), 0.4, 1e-6);
}

TEST_F(GifImageTest, OneFrameOrOtherImageDataGivesAStillImageAndNonImagesGiveNothing) {
    auto single = zj_gifWithData(makeGif(5, 5, {{10}}));
    ASSERT_TRUE(single);
    EXPECT_FALSE(single->isAnimated());
    EXPECT_EQ(single->pixelWidth(), 5);

    std::string png;
    {
        // A 1 × 1 PNG.
        const unsigned char bytes[] = {
            0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
            0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
            0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
            0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
            0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
        png.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
    }
    auto still = zj_gifWithData(png);
    ASSERT_TRUE(still);
    EXPECT_FALSE(still->isAnimated());
    EXPECT_FALSE(zj_gifWithData(std::string("not an image")));
    EXPECT_FALSE(zj_gifWithData(std::nullopt));
    // A bare GIF header with no frames gives nothing rather than an empty animation.
    EXPECT_FALSE(zj_gifWithData(std::string("GIF89a")));
}

TEST_F(GifImageTest, TruncatedDataLosesTheBrokenFramesButNeverCrashes) {
    const std::string whole = makeGif(16, 16, {{5}, {5}, {5}, {5}});
    // Cuts start at 13 bytes and step by 7 up to the full length; each prefix may give nothing, a
    // still image or a shorter animation, but never more frames than the whole.
    for (size_t cut = 13; cut < whole.size(); cut += 7) {
        SCOPED_TRACE(cut);
        auto image = zj_gifWithData(whole.substr(0, cut));
        if (image && image->isAnimated()) {
            EXPECT_LE(image->images().size(), 4u);
        }
    }
    // Seven eighths of the data still decodes at least two frames, since the result must be
    // animated, but loses at least the last one.
    auto threeOfFour = zj_gifWithData(whole.substr(0, whole.size() * 7 / 8));
    ASSERT_TRUE(threeOfFour);
    EXPECT_TRUE(threeOfFour->isAnimated());
    EXPECT_LT(threeOfFour->images().size(), 4u);
}

TEST_F(GifImageTest, FramesBeyondTheMemoryBoundGiveNothing) {
    // 5000 × 5000 pixels are 100 MB a frame: the third frame would pass 256 MiB.
    auto data = makeGif(5000, 5000,
                        {{GifFrameSpec{5, 0, 0, 1, 1}},
                         {GifFrameSpec{5, 0, 0, 1, 1}},
                         {GifFrameSpec{5, 0, 0, 1, 1}}});
    EXPECT_FALSE(zj_gifWithData(data));
    EXPECT_TRUE(env.loggedPrefix("ImageSource: GIF frames need more than 256 MiB of pixels"));
    // A single 9000 × 9000 frame at the same four bytes per pixel is 324 MB, over the bound on its
    // own.
    EXPECT_FALSE(zj_gifWithData(makeGif(9000, 9000, {{GifFrameSpec{5, 0, 0, 1, 1}}})));
}

TEST(GifNamed, TheDoubleDensityFileIsPreferredOnlyAboveScaleOne) {
    struct Case {
        double scale;
        bool withDouble, withPlain, withPng;
        int frames;  // 0: nothing; 1: a still image
    };
    const Case cases[] = {
        {1, true, true, false, 2},   {2, true, true, false, 3},  {3, true, true, false, 3},
        {2, false, true, false, 2},  {1, true, false, false, 0}, {2, false, false, true, 1},
        {2, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "scale " << c.scale << " @2x " << c.withDouble << " plain " << c.withPlain);
        test::EnvironmentOptions options;
        options.screenScale = c.scale;
        test::TestEnvironment env(options);
        if (c.withDouble)
            std::ofstream(env.bundleDirectory() + "/spin@2x.gif") << makeGif(4, 4, {{5}, {5}, {5}});
        if (c.withPlain)
            std::ofstream(env.bundleDirectory() + "/spin.gif") << makeGif(4, 4, {{5}, {5}});
        if (c.withPng) std::ofstream(env.bundleDirectory() + "/spin.png") << makeGif(3, 3, {{5}});
        auto image = zj_gifImageNamed("spin");
        if (c.frames == 0) {
            EXPECT_FALSE(image);
        } else if (c.frames == 1) {
            ASSERT_TRUE(image);
            EXPECT_FALSE(image->isAnimated());
        } else {
            ASSERT_TRUE(image);
            EXPECT_EQ(image->images().size(), size_t(c.frames));
        }
        // The view loads by the same name, so it has an image exactly when zj_gifImageNamed found
        // one.
        auto view = ZJGifImageView::initWithGifImageName("spin");
        EXPECT_EQ(view->image() != nullptr, c.frames != 0);
        EXPECT_EQ(view->contentMode, UIViewContentModeScaleAspectFit);
    }
}

}  // namespace
}  // namespace lomvex
