// The macOS "get URL" Apple Event and a bounded run-loop turn. Built only on macOS.
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>

#include "platform/url_events.h"

namespace {
using Handler = std::function<void(const std::optional<std::string>&)>;
}

@interface ZentuURLHandler : NSObject {
 @public
  Handler handler;
}
- (void)handleGetURLEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply;
@end

@implementation ZentuURLHandler
- (void)handleGetURLEvent:(NSAppleEventDescriptor*)event withReplyEvent:(NSAppleEventDescriptor*)reply {
  (void)reply;
  NSString* text = [[event paramDescriptorForKeyword:keyDirectObject] stringValue];
  if (text == nil) {
    handler(std::nullopt);
  } else {
    handler(std::string([text UTF8String]));
  }
}
@end

namespace platform::url_events {
namespace {

class MacSource : public UrlEventSource {
 public:
  void ensure_application() override { [NSApplication sharedApplication]; }

  void install(Handler h) override {
    ZentuURLHandler* object = [[ZentuURLHandler alloc] init];
    object->handler = std::move(h);
    handler_ = object;  // kept for the life of the process; a later install replaces it
    [[NSAppleEventManager sharedAppleEventManager] setEventHandler:handler_
                                                       andSelector:@selector(handleGetURLEvent:withReplyEvent:)
                                                     forEventClass:kInternetEventClass
                                                        andEventID:kAEGetURL];
  }

  double now() override { return [[NSDate date] timeIntervalSince1970]; }

  void run_turn(double limit_seconds) override {
    [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode
                             beforeDate:[NSDate dateWithTimeIntervalSinceNow:limit_seconds]];
  }

 private:
  ZentuURLHandler* handler_ = nil;
};

}  // namespace

UrlEventSource* system_source() {
  static MacSource source;
  return &source;
}

}  // namespace platform::url_events
