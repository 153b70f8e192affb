import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Proxy

// One server of the list: its country flag, its shown tag in the emoji-capable family, its type
// (with a group's own choice), and its delay coloured by range ("×" for a failed test). A
// selected tile is filled with the primary container colour.
ItemDelegate {
    id: tile

    property string tag
    property string title
    property string type
    property string subtitle
    property string delayText
    property int delayLevel: 0
    property string flag
    property string organisation
    property bool isGroup: false
    property bool selected: false
    readonly property bool dark: palette.window.hslLightness < 0.5
    readonly property color delayColor: ProxyVisuals.delayColor(delayLevel, dark)

    signal tapped()
    signal longPressed()

    onClicked: tapped()
    onPressAndHold: longPressed()

    background: Rectangle {
        radius: 12
        color: tile.selected ? (tile.dark ? "#004a77" : "#d1e4ff") : "transparent"
        border.width: tile.selected ? 0 : 1
        border.color: tile.palette.mid
    }

    contentItem: RowLayout {
        spacing: 8
        IPCountryFlag {
            Layout.alignment: Qt.AlignVCenter
            source: tile.flag
            organisation: tile.organisation
            size: 40
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "tileTitle"
                Layout.fillWidth: true
                text: tile.title
                textFormat: Text.PlainText
                font.family: "Emoji"
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Label {
                objectName: "tileSubtitle"
                Layout.fillWidth: true
                text: tile.isGroup ? tile.type + " <small>(" + tile.subtitle.replace(/&/g, "&amp;")
                                      .replace(/</g, "&lt;").replace(/>/g, "&gt;") + ")</small>"
                                   : tile.type
                textFormat: tile.isGroup ? Text.StyledText : Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                opacity: 0.8
            }
        }
        Label {
            objectName: "tileDelay"
            visible: tile.delayText !== ""
            text: tile.delayText
            textFormat: Text.PlainText
            color: tile.delayColor
        }
    }
}
