import QtQuick
import QuarnVPN.Common

// A text that, when it changes, brings the new text in over 250 ms: fading in, growing
// horizontally from 88 % to its full width and sliding down from a fifth of its height above.
Item {
    id: root

    required property string text
    property font font
    property color color: palette.windowText
    readonly property alias running: entrance.running

    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight

    Text {
        id: label
        text: root.text
        font: root.font
        color: root.color
        transform: Scale {
            id: grow
            origin.x: label.width / 2
            xScale: 1
        }
    }

    // The first text is shown as it is; only later texts come in.
    property bool _shown: false
    Component.onCompleted: _shown = true
    onTextChanged: if (_shown) entrance.restart()

    ParallelAnimation {
        id: entrance
        NumberAnimation { target: label; property: "opacity"; from: 0; to: 1; duration: 250 }
        NumberAnimation { target: grow; property: "xScale"; from: 0.88; to: 1; duration: 250 }
        NumberAnimation {
            target: label; property: "y"; from: -label.height * 0.2; to: 0; duration: 250
        }
    }
}
