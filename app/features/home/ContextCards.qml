import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Theme

// The first two hints, each a card tinted with its severity's colour: icon, title, message and
// the action's button. A tap on the card or the button runs the hint's action.
ColumnLayout {
    id: root

    property var insights: []
    signal actionRequested(int index)

    readonly property var glyphs: ({
        "personAdd": "\u271A", "calendarOff": "\u2716", "calendar": "\u25A6",
        "dataUsage": "\u25D4", "power": "\u23FB", "speed": "\u25F4"
    })

    function tint(severity) {
        if (severity === "critical") return Theme.error
        if (severity === "warning") return "#E65100"
        return Theme.primary
    }

    spacing: 8
    visible: insights.length > 0

    Repeater {
        model: root.insights.slice(0, 2)
        delegate: Rectangle {
            id: card
            objectName: "home_insight_" + modelData.id
            required property var modelData
            required property int index
            readonly property color accent: root.tint(modelData.severity)
            Layout.fillWidth: true
            implicitHeight: content.implicitHeight + 24
            radius: 14
            color: Qt.rgba(accent.r, accent.g, accent.b, 0.12)
            border.color: Qt.rgba(accent.r, accent.g, accent.b, 0.35)

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.actionRequested(card.index)
            }
            RowLayout {
                id: content
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12
                Label {
                    text: root.glyphs[card.modelData.icon] || "\u2022"
                    color: card.accent
                    font.pixelSize: 22
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: card.modelData.title
                        textFormat: Text.PlainText
                        font.bold: true
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "home_insight_message"
                        Layout.fillWidth: true
                        text: card.modelData.message
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        opacity: 0.8
                    }
                }
                Button {
                    objectName: "home_insight_action"
                    text: card.modelData.actionLabel
                    flat: true
                    onClicked: root.actionRequested(card.index)
                }
            }
        }
    }
}
