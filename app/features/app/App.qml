import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QuarnVPN.App
import QuarnVPN.Theme
import QuarnVPN.Router
import QuarnVPN.AdaptiveLayout
import QuarnVPN.Dialogs
import QuarnVPN.BottomSheets
import QuarnVPN.Notification
import QuarnVPN.Shortcut
import QuarnVPN.Localization

// The root of the interface, in its fixed stack of wrappers (outermost first): the window
// wrapper (the window's own part, which places this root in it), the shortcuts, the toast host,
// the connection wrapper and the themed application with the router. It reports the window's
// breakpoint after each frame that changes it and follows the window's lifecycle.
ShortcutWrapper {
    id: root
    objectName: "appRoot"
    anchors.fill: parent
    focus: true
    // What keeps the connection state machine alive while the root exists.
    property Component connectionWrapper: null
    // The sidebar statistics panel of the desktop rail.
    property Component statisticsPanel: null
    readonly property alias routerView: routerView

    Material.theme: Theme.dark ? Material.Dark : Material.Light
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.background: Theme.background
    Material.foreground: Theme.onBackground
    LayoutMirroring.enabled: Tr.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Loader { active: root.connectionWrapper !== null; sourceComponent: root.connectionWrapper }

    // The themed application: its controls take the locale's font family.
    Control {
        anchors.fill: parent
        padding: 0
        font.family: Tr.fontFamily
        contentItem: Rectangle {
        id: background
        objectName: "appBackground"
        color: Theme.background
        Behavior on color { ColorAnimation { duration: Theme.transitionDuration; easing.type: Easing.Linear } }

        RouterView {
            id: routerView
            anchors.fill: parent
            focus: true
            statisticsPanel: root.statisticsPanel
        }
        DialogHost {}
        BottomSheetHost {}
        }
    }

    ToastHost {}

    // The breakpoint, once per change, after the frame.
    property string reportedBreakpoint: ""
    function reportBreakpoint() {
        const name = ActiveBreakpointNotifier.isMobileWidth(width) ? "mobile"
                   : ActiveBreakpointNotifier.isDesktopWidth(width) ? "desktop" : "tablet"
        if (name === reportedBreakpoint || width <= 0) return
        reportedBreakpoint = name
        Qt.callLater(() => ActiveBreakpointNotifier.updateWidth(root.width))
    }
    onWidthChanged: reportBreakpoint()
    Component.onCompleted: {
        reportBreakpoint()
        AppShell.followWindow(root.Window.window)
    }
}
