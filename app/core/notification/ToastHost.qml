import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Notification

// The application-wide toast overlay: the toasts of `ToastOverlay` at the bottom corner, in the
// overlay's filled style coloured by kind, each with a close button shown while the pointer is
// over it. Put it above everything else; it takes no input outside its toasts.
Item {
    id: host
    anchors.fill: parent
    z: 1000

    function colorOf(kind) {
        if (kind === "error") return "#B3261E"
        if (kind === "success") return "#2E7D32"
        return "#3F51B5"
    }

    ColumnLayout {
        id: column
        objectName: "toastColumn"
        spacing: 8
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16

        Repeater {
            model: ToastOverlay
            delegate: Rectangle {
                id: toast
                objectName: "toast"
                required property int toastId
                required property string message
                required property string kind
                required property string corner
                readonly property alias text: label.text
                // Layouts mirror their alignment in right-to-left languages: bottom-start
                // follows it, bottom-left undoes it.
                Layout.alignment: corner === "bottomLeft" && host.LayoutMirroring.enabled
                                  ? Qt.AlignRight : Qt.AlignLeft
                implicitWidth: Math.min(row.implicitWidth + 24, host.width - 32)
                implicitHeight: row.implicitHeight + 16
                radius: 8
                color: host.colorOf(kind)

                HoverHandler { id: hover }

                RowLayout {
                    id: row
                    anchors.fill: parent
                    anchors.margins: 8
                    anchors.leftMargin: 12
                    Label {
                        id: label
                        text: toast.message
                        textFormat: Text.PlainText
                        color: "white"
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                    }
                    ToolButton {
                        objectName: "toastClose"
                        text: "\u2715"
                        visible: hover.hovered
                        onClicked: ToastOverlay.dismiss(toast.toastId)
                    }
                }
            }
        }
    }
}
