// The native panel window on macOS: a fixed-size floating NSPanel whose content is a WKWebView
// showing the panel page. It needs the main thread and blocks in the application's event loop.
#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <atomic>

#include "platform/macos/panel_window_args.h"
#include "platform/panel_window.h"

// Closing the window ends the process: it holds nothing that needs an orderly shutdown.
@interface PelloraPanelDelegate : NSObject <NSWindowDelegate>
@end

@implementation PelloraPanelDelegate
- (BOOL)windowShouldClose:(NSWindow*)sender {
  [NSApp terminate:sender];
  return YES;
}
@end

// RaisePanelWindow's and ClosePanelWindow's work, handed to the main thread.
@interface PelloraPanelRaiser : NSObject
+ (void)raisePanel:(id)unused;
+ (void)closePanel:(id)unused;
@end

namespace {

// Main thread only: the window while its event loop runs.
NSPanel* open_panel = nil;
// Any thread: whether a raise has a window to act on.
std::atomic<bool> panel_open{false};
// The window does not own its delegate; this keeps it for the life of the process.
PelloraPanelDelegate* panel_delegate = nil;

void Activate() {
  // Deprecated from macOS 14, whose replacement may leave the window behind the active app.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
  [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
}

NSString* ToNSString(const std::string& s) { return [NSString stringWithUTF8String:s.c_str()]; }

}  // namespace

@implementation PelloraPanelRaiser
+ (void)raisePanel:(id)unused {
  (void)unused;
  if (open_panel == nil) return;
  if ([open_panel isMiniaturized]) [open_panel deminiaturize:nil];
  [open_panel makeKeyAndOrderFront:nil];
  Activate();
}
// As the close button does: the application ends the process.
+ (void)closePanel:(id)unused {
  (void)unused;
  [NSApp terminate:nil];
}
@end

namespace pellora::platform {

bool PanelWindowAvailable() { return true; }

void RaisePanelWindow() {
  if (!panel_open.load()) return;
  @autoreleasepool {
    [PelloraPanelRaiser performSelectorOnMainThread:@selector(raisePanel:) withObject:nil waitUntilDone:NO];
  }
}

void ClosePanelWindow() {
  // Queued on the main run loop, so one asked before the loop runs takes effect as it starts.
  @autoreleasepool {
    [PelloraPanelRaiser performSelectorOnMainThread:@selector(closePanel:) withObject:nil waitUntilDone:NO];
  }
}

}  // namespace pellora::platform

extern "C" int RunPelloraPanel(const char* url, const char* title, int floating, double width, double height) {
  using namespace pellora::platform;
  @autoreleasepool {
    if (PanelWindowStatus st = CheckPanelURL(url); st != kPanelWindowClosed) return st;
    NSString* url_text = [NSString stringWithUTF8String:url];
    if (url_text == nil) return kPanelWindowBadURL;
    NSString* title_text = ToNSString(PanelWindowTitle(title));

    NSApplication* app = [NSApplication sharedApplication];
    // No Dock icon and no menu bar of its own.
    [app setActivationPolicy:NSApplicationActivationPolicyAccessory];

    NSRect frame = NSMakeRect(0, 0, width, height);
    NSPanel* panel = [[NSPanel alloc]
        initWithContentRect:frame
                  styleMask:NSWindowStyleMaskTitled | NSWindowStyleMaskClosable | NSWindowStyleMaskMiniaturizable
                    backing:NSBackingStoreBuffered
                      defer:NO];
    if (panel == nil) return kPanelWindowNoWindow;
    [panel setTitle:title_text];
    [panel setFloatingPanel:YES];
    [panel setWorksWhenModal:YES];
    [panel setHidesOnDeactivate:NO];
    if (floating != 0) [panel setLevel:NSFloatingWindowLevel];
    [panel setCollectionBehavior:NSWindowCollectionBehaviorMoveToActiveSpace];
    // The panel variable owns it; AppKit must not release it a second time on close.
    [panel setReleasedWhenClosed:NO];
    NSSize size = NSMakeSize(width, height);
    [panel setContentMinSize:size];
    [panel setContentMaxSize:size];

    WKWebViewConfiguration* configuration = [[WKWebViewConfiguration alloc] init];
    WKWebView* web_view = [[WKWebView alloc] initWithFrame:frame configuration:configuration];
    if (web_view == nil) return kPanelWindowNoWebView;
    [web_view setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
    [panel setContentView:web_view];

    NSURL* parsed = [NSURL URLWithString:url_text];
    if (parsed == nil) return kPanelWindowURLNotParsed;
    // The session token rides in the fragment, which a request never sends.
    [web_view loadRequest:[NSURLRequest requestWithURL:parsed]];

    panel_delegate = [[PelloraPanelDelegate alloc] init];
    [panel setDelegate:panel_delegate];

    [panel center];
    [panel makeKeyAndOrderFront:nil];
    Activate();
    open_panel = panel;
    panel_open.store(true);
    [app run];
    panel_open.store(false);
    open_panel = nil;
    return kPanelWindowClosed;
  }
}
