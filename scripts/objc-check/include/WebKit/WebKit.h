// The few WebKit declarations the panel window uses, as Apple's WebKit reference documents them
// (WKWebView, WKWebViewConfiguration, WKNavigation). Declarations only: nothing links.
#import <AppKit/AppKit.h>

@interface WKWebViewConfiguration : NSObject <NSCopying>
@end

@interface WKNavigation : NSObject
@end

@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
- (WKNavigation*)loadRequest:(NSURLRequest*)request;
@end
