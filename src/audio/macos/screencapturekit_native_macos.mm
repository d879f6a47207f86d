// ScreenCaptureKit for the system audio of macOS: the stream over the first display, its output
// delegate class TindrelStreamOutput, and the CoreMedia reads of each audio sample buffer. Built
// with automatic reference counting; ScreenCaptureKit is linked weakly and its audio needs
// macOS 13, so load() tells an older system that the bindings are not installed.

#import <CoreMedia/CoreMedia.h>
#import <Foundation/Foundation.h>
#import <ScreenCaptureKit/ScreenCaptureKit.h>
#include <CoreAudio/CoreAudioTypes.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "audio/macos/screencapturekit_bridge.h"

namespace ta = tindrel::audio;

static_assert(kAudioFormatFlagIsFloat == ta::AUDIO_FORMAT_FLAG_IS_FLOAT);
static_assert(kAudioFormatFlagIsNonInterleaved == ta::AUDIO_FORMAT_FLAG_IS_NON_INTERLEAVED);

namespace {

std::optional<std::string> text_of(NSError* error) {
    if (error == nil) return std::nullopt;
    NSString* text = error.localizedDescription;
    return std::string(text != nil ? text.UTF8String : "unknown ScreenCaptureKit error");
}

// One sample buffer during its delivery.
class SampleBufferView final : public ta::SampleBufferAccess {
public:
    explicit SampleBufferView(CMSampleBufferRef buffer) : buffer_(buffer) {}

    std::optional<ta::AudioStreamDescription> stream_description() const override {
        CMFormatDescriptionRef format = CMSampleBufferGetFormatDescription(buffer_);
        if (format == nullptr) return std::nullopt;
        const AudioStreamBasicDescription* basic = CMAudioFormatDescriptionGetStreamBasicDescription(format);
        if (basic == nullptr) return std::nullopt;
        return ta::AudioStreamDescription{.sample_rate = basic->mSampleRate,
                                          .channels_per_frame = static_cast<double>(basic->mChannelsPerFrame),
                                          .format_flags = basic->mFormatFlags};
    }

    std::size_t data_length() const override {
        CMBlockBufferRef block = CMSampleBufferGetDataBuffer(buffer_);
        return block != nullptr ? CMBlockBufferGetDataLength(block) : 0;
    }

    int copy_data(std::uint8_t* destination, std::size_t length) const override {
        CMBlockBufferRef block = CMSampleBufferGetDataBuffer(buffer_);
        if (block == nullptr) return length == 0 ? 0 : -1;
        return static_cast<int>(CMBlockBufferCopyDataBytes(block, 0, length, destination));
    }

private:
    CMSampleBufferRef buffer_;
};

}  // namespace

// The stream's output and delegate. It holds the owner of one start, which the delivery thread
// uses, for as long as the stream keeps the delegate.
API_AVAILABLE(macos(13.0))
@interface TindrelStreamOutput : NSObject <SCStreamOutput, SCStreamDelegate>
- (instancetype)initWithOwner:(std::shared_ptr<ta::ScreenCaptureDelegateOwner>)owner;
@end

@implementation TindrelStreamOutput {
    std::shared_ptr<ta::ScreenCaptureDelegateOwner> _owner;
}

- (instancetype)initWithOwner:(std::shared_ptr<ta::ScreenCaptureDelegateOwner>)owner {
    self = [super init];
    if (self != nil) _owner = std::move(owner);
    return self;
}

- (void)stream:(SCStream*)stream didOutputSampleBuffer:(CMSampleBufferRef)sampleBuffer ofType:(SCStreamOutputType)type {
    const std::shared_ptr<ta::ScreenCaptureDelegateOwner> owner = _owner;
    if (!owner || sampleBuffer == nullptr) return;
    const SampleBufferView view(sampleBuffer);
    owner->did_output_sample_buffer(view, type == SCStreamOutputTypeAudio);
}

- (void)stream:(SCStream*)stream didStopWithError:(NSError*)error {
    const std::shared_ptr<ta::ScreenCaptureDelegateOwner> owner = _owner;
    if (owner) owner->did_stop_with_error(text_of(error));
}

@end

namespace {

class API_AVAILABLE(macos(13.0)) MacShareableContent final : public ta::ShareableContent {
public:
    explicit MacShareableContent(SCShareableContent* content) : content_(content) {}
    std::size_t display_count() const override { return content_.displays.count; }
    SCDisplay* first_display() const { return content_.displays.firstObject; }

private:
    SCShareableContent* content_;
};

class API_AVAILABLE(macos(13.0)) MacCaptureStream final : public ta::NativeCaptureStream {
public:
    MacCaptureStream(SCStream* stream, TindrelStreamOutput* output) : stream_(stream), output_(output) {}

    ta::AddOutputResult add_audio_output() override {
        NSError* error = nil;
        // No queue of our own: the framework delivers on its own queue.
        const BOOL added = [stream_ addStreamOutput:output_ type:SCStreamOutputTypeAudio sampleHandlerQueue:nil error:&error];
        if (added) return ta::AddOutputResult{.success = true};
        return ta::AddOutputResult{.success = false, .error = text_of(error)};
    }

    void start_capture(ta::CaptureCompletion done) override {
        auto completion = std::make_shared<ta::CaptureCompletion>(std::move(done));
        [stream_ startCaptureWithCompletionHandler:^(NSError* error) {
          (*completion)(text_of(error));
        }];
    }

    void stop_capture(ta::CaptureCompletion done) override {
        auto completion = std::make_shared<ta::CaptureCompletion>(std::move(done));
        [stream_ stopCaptureWithCompletionHandler:^(NSError* error) {
          (*completion)(text_of(error));
        }];
    }

private:
    SCStream* stream_;
    TindrelStreamOutput* output_;  // the stream's delegate and audio output, kept with it
};

class MacScreenCapture final : public ta::ScreenCaptureNative {
public:
    void load() override {
        if (@available(macOS 13.0, *)) {
            // Weakly linked: absent classes mean the framework could not be loaded.
            if (NSClassFromString(@"SCStream") != nil && NSClassFromString(@"SCShareableContent") != nil &&
                NSClassFromString(@"SCStreamConfiguration") != nil)
                return;
        }
        throw std::runtime_error(ta::SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE);
    }

    void request_shareable_content(ta::ShareableContentCompletion done) override {
        if (@available(macOS 13.0, *)) {
            auto completion = std::make_shared<ta::ShareableContentCompletion>(std::move(done));
            [SCShareableContent getShareableContentExcludingDesktopWindows:YES
                                                       onScreenWindowsOnly:YES
                                                         completionHandler:^(SCShareableContent* content, NSError* error) {
                                                           std::shared_ptr<ta::ShareableContent> answer;
                                                           if (content != nil)
                                                               answer = std::make_shared<MacShareableContent>(content);
                                                           (*completion)(std::move(answer), text_of(error));
                                                         }];
            return;
        }
        done(nullptr, std::string(ta::SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE));
    }

    std::shared_ptr<ta::NativeCaptureStream> make_stream(const ta::ShareableContent& content,
                                                         const ta::SystemAudioStreamConfiguration& configuration,
                                                         std::shared_ptr<ta::ScreenCaptureDelegateOwner> owner) override {
        if (@available(macOS 13.0, *)) {
            SCDisplay* display = static_cast<const MacShareableContent&>(content).first_display();
            if (display == nil) throw std::runtime_error("ScreenCaptureKit did not return a display");
            SCContentFilter* filter = [[SCContentFilter alloc] initWithDisplay:display excludingWindows:@[]];
            SCStreamConfiguration* settings = [[SCStreamConfiguration alloc] init];
            settings.capturesAudio = configuration.captures_audio;
            settings.excludesCurrentProcessAudio = configuration.excludes_current_process_audio;
            settings.sampleRate = configuration.sample_rate;
            settings.channelCount = configuration.channel_count;
            settings.showsCursor = configuration.shows_cursor;
            settings.width = static_cast<size_t>(configuration.width);
            settings.height = static_cast<size_t>(configuration.height);
            settings.queueDepth = configuration.queue_depth;
            TindrelStreamOutput* output = [[TindrelStreamOutput alloc] initWithOwner:std::move(owner)];
            SCStream* stream = [[SCStream alloc] initWithFilter:filter configuration:settings delegate:output];
            return std::make_shared<MacCaptureStream>(stream, output);
        }
        throw std::runtime_error(ta::SCREENCAPTUREKIT_NOT_INSTALLED_MESSAGE);
    }
};

}  // namespace

namespace tindrel::audio {

std::shared_ptr<ScreenCaptureNative> screencapturekit_native() {
    static const auto native = std::make_shared<MacScreenCapture>();
    return native;
}

}  // namespace tindrel::audio
