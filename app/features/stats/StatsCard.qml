import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Common

// A flat card: the title, then its rows evenly spaced, each with its label (and the label's
// tooltip) on the left and the value, cut with an ellipsis when it does not fit, on the right.
Frame {
    id: card

    property string title
    // Each row: {data, label, labelColor (optional), icon (optional), semanticLabel (optional)}.
    property var rows: []

    padding: 8

    SpacedColumn {
        width: card.availableWidth
        Label {
            objectName: "cardTitle"
            text: card.title
            textFormat: Text.PlainText
            font.bold: true
        }
        Repeater {
            model: card.rows
            RowLayout {
                required property var modelData
                width: parent ? parent.width : 0
                Label {
                    objectName: "rowLabel"
                    text: modelData.label
                    textFormat: Text.PlainText
                    color: modelData.labelColor !== undefined ? modelData.labelColor
                                                              : palette.windowText
                    ToolTip.text: modelData.semanticLabel || ""
                    ToolTip.visible: hover.hovered && ToolTip.text !== ""
                    HoverHandler { id: hover }
                }
                Label {
                    objectName: "rowValue"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignRight
                    text: modelData.data
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                }
            }
        }
    }
}
