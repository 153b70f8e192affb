import QtQuick
import QtQuick.Controls

// The round connection button: the brand mark on white inside a glow of the state's colour at
// half opacity. A disabled button shrinks and blurs (drawn as a veil); the label under it changes
// with a 250 ms cross-fade and, while connected, the check's text follows.
Column {
    id: root

    property color stateColor: "#4A4D8B"
    property bool enabledNow: false
    property string label: ""
    property string detail: ""
    property url markUrl
    signal tapped()

    spacing: 12

    Item {
        id: face
        objectName: "home_connection_button"
        readonly property alias stateColor: root.stateColor
        readonly property bool enabledNow: root.enabledNow
        anchors.horizontalCenter: parent.horizontalCenter
        width: 176
        height: 176
        scale: root.enabledNow ? 1.0 : 0.92
        Behavior on scale { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
        Accessible.role: Accessible.Button
        Accessible.name: root.label

        // The glow: rings of the state's colour fading outwards.
        Repeater {
            model: 3
            Rectangle {
                anchors.centerIn: parent
                width: 132 + (index + 1) * 14
                height: width
                radius: width / 2
                color: root.stateColor
                opacity: 0.5 / (index + 1.5)
                Behavior on color { ColorAnimation { duration: 250 } }
            }
        }
        Rectangle {
            id: disc
            anchors.centerIn: parent
            width: 132
            height: 132
            radius: width / 2
            color: "white"
            border.color: root.stateColor
            border.width: 4
            Behavior on border.color { ColorAnimation { duration: 250 } }

            Image {
                id: mark
                anchors.centerIn: parent
                width: 84
                height: 84
                source: root.markUrl
                fillMode: Image.PreserveAspectFit
                smooth: true
            }
            // Where the mark is not installed, the power sign stands in for it.
            Item {
                anchors.centerIn: parent
                width: 60
                height: 60
                visible: mark.status !== Image.Ready
                Rectangle {
                    anchors.fill: parent
                    radius: width / 2
                    color: "transparent"
                    border.color: root.stateColor
                    border.width: 7
                }
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: -6
                    width: 21
                    height: 34
                    color: "white"
                }
                Rectangle {
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: -4
                    width: 7
                    height: 32
                    radius: 3
                    color: root.stateColor
                }
            }
            // The disabled button's blur.
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "white"
                opacity: root.enabledNow ? 0 : 0.45
                Behavior on opacity { NumberAnimation { duration: 250 } }
            }
        }
        MouseArea {
            anchors.fill: disc
            enabled: root.enabledNow
            cursorShape: Qt.PointingHandCursor
            onClicked: root.tapped()
        }
    }

    Item {
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.max(labelText.implicitWidth, 1)
        height: labelText.implicitHeight
        Label {
            id: labelText
            objectName: "home_connection_label"
            anchors.horizontalCenter: parent.horizontalCenter
            text: root.label
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.weight: Font.DemiBold
            Behavior on text {
                SequentialAnimation {
                    NumberAnimation { target: labelText; property: "opacity"; to: 0; duration: 125 }
                    PropertyAction {}
                    NumberAnimation { target: labelText; property: "opacity"; to: 1; duration: 125 }
                }
            }
        }
    }
    Label {
        objectName: "home_connection_detail"
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(implicitWidth, root.width)
        visible: text !== ""
        text: root.detail
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        opacity: 0.75
    }
}
