import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization

// One free profile: its title with the feature chips it needs, and its tags.
Button {
    id: card
    property string title: ""
    property string tags: ""
    property bool hasFeatures: false
    property bool warp: false
    property bool fragment: false
    signal tapped()

    implicitHeight: 72
    flat: true
    background: Rectangle { radius: 12; color: "transparent"; border.width: 1; border.color: palette.mid }
    contentItem: ColumnLayout {
        spacing: 2
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: card.title
                elide: Text.ElideRight
                maximumLineCount: 1
                textFormat: Text.PlainText
            }
            Column {
                visible: card.hasFeatures
                Label {
                    visible: card.warp
                    text: "\u26e8 WARP"
                    font.pixelSize: 12
                    color: palette.highlight
                    textFormat: Text.PlainText
                }
                Label {
                    visible: card.fragment
                    text: "\u2702 " + Tr.lookup("common.fragment")
                    font.pixelSize: 12
                    color: palette.highlight
                    textFormat: Text.PlainText
                }
            }
        }
        Label {
            Layout.fillWidth: true
            text: card.tags
            elide: Text.ElideRight
            maximumLineCount: 1
            textFormat: Text.PlainText
        }
    }
    onClicked: tapped()
}
