// The default browser on macOS: the workspace's handler for the URL.
#import <AppKit/AppKit.h>

#include "platform/browser.h"

namespace platform::browser {
namespace {

class MacBrowser : public Browser {
 public:
  bool open(const std::string& url) override {
    @autoreleasepool {
      NSURL* target = [NSURL URLWithString:[NSString stringWithUTF8String:url.c_str()]];
      return target != nil && [[NSWorkspace sharedWorkspace] openURL:target];
    }
  }
};

}  // namespace

Browser& system_browser() {
  static MacBrowser browser;
  return browser;
}

}  // namespace platform::browser
