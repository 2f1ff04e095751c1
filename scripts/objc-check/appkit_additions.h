// AppKit members our .mm files use that GNUstep 0.29 lacks, declared as macOS documents them
// (AppKit reference: NSStatusItem, NSImage, NSMenuItem, NSApplication, NSEvent).
// Declarations only: the check compiles, nothing links.
#import <AppKit/AppKit.h>

// macOS 10.10: the status item's view is a button that carries its image, title and tooltip.
// GNUstep has the button's class but no way to reach it.
@interface NSStatusItem (PelloraMacOSAdditions)
@property(readonly, strong) NSStatusBarButton* button;
@end

// macOS 10.5: a template image is drawn by the system in the menu bar's colours. The property is
// named `template`, a C++ keyword, so Objective-C++ reaches it only through these two methods.
@interface NSImage (PelloraMacOSAdditions)
- (BOOL)isTemplate;
- (void)setTemplate:(BOOL)isTemplate;
@end

// macOS 10.5.
@interface NSMenuItem (PelloraMacOSAdditions)
@property(getter=isHidden) BOOL hidden;
@end

// macOS 10.6; GNUstep has the policy's type (NSRunningApplication.h) but not the setter.
@interface NSApplication (PelloraMacOSAdditions)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)activationPolicy;
@end

// macOS 10.12 renamed the event types; GNUstep has only the old names.
static const NSEventType NSEventTypeApplicationDefined = NSApplicationDefined;
