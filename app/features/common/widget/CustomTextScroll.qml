import QtQuick
import QuarnVPN.Common

// One line of left-to-right text that, when it does not fit, scrolls back and forth at 30
// pixels per second, resting 2 s before the first move and at each end.
Item {
    id: root

    required property string text
    property font font
    property color color: palette.windowText
    readonly property real overflow: Math.max(0, label.implicitWidth - width)
    readonly property alias scrolling: scroll.running

    clip: true
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Text {
        id: label
        text: root.text
        font: root.font
        color: root.color
        maximumLineCount: 1
        LayoutMirroring.enabled: false
        horizontalAlignment: Text.AlignLeft
    }

    SequentialAnimation {
        id: scroll
        running: root.overflow > 0 && root.visible
        loops: Animation.Infinite
        onRunningChanged: if (!running) label.x = 0
        PauseAnimation { duration: 2000 }
        NumberAnimation {
            target: label; property: "x"; from: 0; to: -root.overflow
            duration: root.overflow / 30 * 1000
        }
        PauseAnimation { duration: 2000 }
        NumberAnimation {
            target: label; property: "x"; from: -root.overflow; to: 0
            duration: root.overflow / 30 * 1000
        }
    }
}
