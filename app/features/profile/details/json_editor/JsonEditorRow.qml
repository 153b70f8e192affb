import QtQuick
import QtQuick.Controls
import QuarnVPN.JsonEditor

// One row line of the tree, exactly 30 pixels high: the node menu button, the indent, then an
// object's or array's arrow, label and summary, or a scalar's name, " :" and value.
Item {
    id: row

    required property int index
    required property string keyName
    required property bool isIndex
    required property string kind
    required property int indent
    required property bool expanded
    required property string summary
    required property string valueText
    required property string valueKind
    required property bool boolValue
    required property string valuePath
    required property bool highlighted
    required property var choices
    required property string choiceHint
    required property bool newKey
    required property string pathText

    property JsonEditorModel editorState
    property Menu nodeMenu
    property color themeColor
    property color secondaryContainerColor
    property color errorContainerColor

    width: ListView.view ? ListView.view.contentWidth : implicitWidth
    height: 30

    Row {
        id: line
        height: 30
        spacing: 0

        Item { width: 10; height: 30 }
        ToolButton {
            id: menuButton
            objectName: "menuButton"
            width: 30
            height: 30
            text: "\u22EE"
            ToolTip.text: "Add new object"
            ToolTip.visible: hovered
            onClicked: row.nodeMenu.openFor(row.index, menuButton)
        }
        Item { width: row.kind === "scalar" ? row.indent + 20 : row.indent; height: 30 }
        ToolButton {
            objectName: "arrow"
            visible: row.kind !== "scalar"
            width: 20
            height: 30
            padding: 0
            text: row.expanded ? "\u25BE" : "\u25B8"
            onClicked: row.editorState.toggle(row.index)
        }
        Rectangle {
            objectName: "positionLabel"
            visible: row.isIndex
            anchors.verticalCenter: parent.verticalCenter
            width: positionText.implicitWidth + 4
            height: positionText.implicitHeight
            color: row.highlighted ? row.secondaryContainerColor : "transparent"
            Label {
                id: positionText
                x: 2
                text: row.keyName
            }
            MouseArea {
                anchors.fill: parent
                enabled: row.kind !== "scalar"
                onClicked: row.editorState.toggle(row.index)
            }
        }
        JsonEditorField {
            objectName: "nameField"
            visible: !row.isIndex
            anchors.verticalCenter: parent.verticalCenter
            isKey: true
            value: row.keyName
            highlighted: row.highlighted
            startEditing: row.newKey && row.keyName === "new_key_added"
            errorContainerColor: row.errorContainerColor
            onCommit: text => row.editorState.commitKey(row.index, text)
        }
        Item { visible: row.kind !== "scalar"; width: 5; height: 30 }
        Label {
            objectName: "summary"
            visible: row.kind !== "scalar"
            anchors.verticalCenter: parent.verticalCenter
            text: row.summary
            MouseArea {
                anchors.fill: parent
                enabled: row.isIndex
                onClicked: row.editorState.toggle(row.index)
            }
        }
        Label {
            visible: row.kind === "scalar"
            anchors.verticalCenter: parent.verticalCenter
            text: " :"
        }
        Item { visible: row.kind === "scalar"; width: 5; height: 30 }
        JsonEditorField {
            objectName: "valueField"
            visible: row.kind === "scalar"
            anchors.verticalCenter: parent.verticalCenter
            isKey: false
            value: row.valueText
            valueKind: row.valueKind
            boolValue: row.boolValue
            valuePath: row.valuePath
            choices: row.choices
            choiceHint: row.choiceHint
            startEditing: row.newKey && row.valueText === "new_key_added"
            errorContainerColor: row.errorContainerColor
            onCommit: text => row.editorState.commitValueText(row.index, text)
            onCommitBool: checked => row.editorState.commitBool(row.index, checked)
            onCommitChoice: choice => row.editorState.commitChoice(row.index, choice)
        }
    }
}
