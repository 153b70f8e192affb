import QtQuick
import QtQuick.Controls

// The editable text of a member name or of a scalar value: a drop-down list for a value with
// choices, a check box for true and false, else the text, which a click turns into an input box.
// Leaving the box hands its text over (the state trims it and applies the value input rule).
Item {
    id: field

    property bool isKey: false
    property string value
    property string valueKind: "string"
    property bool boolValue: false
    property string valuePath
    property var choices: []
    property string choiceHint
    property bool highlighted: false
    property bool startEditing: false
    property color errorContainerColor
    property bool isEditing: false
    property string text: value

    signal commit(string text)
    signal commitBool(bool checked)
    signal commitChoice(string choice)

    readonly property bool hasChoices: !isKey && choices && choices.length > 0
    readonly property bool isBool: !isKey && !hasChoices && valueKind === "bool"
    readonly property int boxWidth: isKey ? 100 : (valueKind === "integer" || valueKind === "real") ? 80 : 400

    implicitWidth: hasChoices ? choiceLoader.implicitWidth
                 : isBool ? checkLoader.implicitWidth
                 : isEditing ? boxWidth
                 : text.length === 0 ? 400 : shown.implicitWidth + 4
    implicitHeight: hasChoices ? 28 : isEditing ? 28 : 18
    width: implicitWidth
    height: implicitHeight

    onValueChanged: if (!isEditing) text = value
    Component.onCompleted: {
        if (startEditing) {
            text = ""
            isEditing = true
        }
    }

    // Built only where needed: most rows show plain text.
    Loader {
        id: choiceLoader
        active: field.hasChoices
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: ComboBox {
            objectName: "choiceBox"
            height: 28
            implicitWidth: 220
            model: field.choices
            currentIndex: field.choices.indexOf(field.text)
            displayText: currentIndex < 0 ? field.choiceHint : currentText
            onActivated: index => {
                field.text = field.choices[index]
                field.commitChoice(field.choices[index])
            }
        }
    }
    Loader {
        id: checkLoader
        active: field.isBool
        anchors.verticalCenter: parent.verticalCenter
        sourceComponent: CheckBox {
            objectName: "checkBox"
            height: 28
            checked: field.boolValue
            text: checked ? "true" : "false"
            onToggled: field.commitBool(checked)
        }
    }
    Rectangle {
        visible: !field.hasChoices && !field.isBool && !field.isEditing
        anchors.fill: parent
        color: field.highlighted ? field.errorContainerColor : "transparent"
        Label {
            id: shown
            objectName: "shownText"
            x: 2
            anchors.verticalCenter: parent.verticalCenter
            text: field.text
        }
        MouseArea {
            anchors.fill: parent
            onClicked: field.isEditing = true
        }
    }
    Loader {
        active: field.isEditing && !field.hasChoices && !field.isBool
        anchors.fill: parent
        sourceComponent: TextField {
            objectName: "input"
            text: field.text
            inputMethodHints: Qt.ImhNoPredictiveText
            // Focus is taken once the row sits in its view; only a box that had it leaves editing.
            property bool hadFocus: false
            Component.onCompleted: Qt.callLater(forceActiveFocus)
            onTextEdited: field.text = text
            onActiveFocusChanged: {
                if (activeFocus) {
                    hadFocus = true
                    return
                }
                if (!hadFocus) return
                const entered = field.text.trim()
                field.text = entered
                field.isEditing = false
                field.commit(entered)
            }
        }
    }
}
