import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Settings.Widget

// One text field, or a field with suggestions below it when the preference offers values.
// OK closes with the text (the row checks and converts it), Cancel with nothing, Reset starts
// the preference's reset and closes with nothing.
ShellDialog {
    id: dialog
    objectName: "settingInputDialog"
    property string titleText: ""
    property string initialText: ""
    property var possibleValues: []
    property bool digitsOnly: false
    property var actions: null
    readonly property bool withSuggestions: possibleValues.length > 0
    readonly property var suggestions: PreferenceRules.suggestions(possibleValues, field.text)

    title: titleText
    focus: true

    StandardButtonTexts { id: standardTexts }

    contentItem: ColumnLayout {
        TextField {
            id: field
            objectName: "settingInputField"
            Layout.fillWidth: true
            text: dialog.initialText
            placeholderText: dialog.titleText
            focus: true
            readonly property bool digitsOnly: dialog.digitsOnly && !dialog.withSuggestions
            inputMethodHints: digitsOnly ? Qt.ImhDigitsOnly : Qt.ImhNone
            // Whatever is typed or pasted keeps only its digits, as line breaks never stay.
            onTextEdited: {
                const pattern = digitsOnly ? /[^0-9]/g : /[\r\n]/g
                if (!pattern.test(text)) return
                const before = text.slice(0, cursorPosition).replace(pattern, "").length
                text = text.replace(pattern, "")
                cursorPosition = before
            }
            Keys.onPressed: (event) => {
                if (event.isAutoRepeat || !PreferenceRules.isSelectKey(event.key)) return
                if (dialog.withSuggestions) {
                    okButton.forceActiveFocus(Qt.TabFocusReason)
                    event.accepted = true
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    field.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    event.accepted = true
                }
            }
        }
        ListView {
            id: suggestionList
            objectName: "settingInputSuggestions"
            visible: dialog.withSuggestions
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 200)
            clip: true
            model: dialog.withSuggestions ? dialog.suggestions : []
            delegate: ItemDelegate {
                required property string modelData
                width: ListView.view.width
                text: modelData
                font.pixelSize: 12
                focusPolicy: Qt.NoFocus
                onClicked: field.text = modelData
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "settingInputReset"
            text: Tr.root.common.reset
            flat: true
            onClicked: {
                if (dialog.actions) dialog.actions.reset()
                dialog.close()
            }
        }
        Button {
            objectName: "settingInputCancel"
            text: standardTexts.cancel
            flat: true
            onClicked: dialog.close()
        }
        Button {
            id: okButton
            objectName: "settingInputOk"
            text: standardTexts.ok
            flat: true
            onClicked: dialog.closeWith(field.text)
            Keys.onPressed: (event) => {
                if (event.isAutoRepeat) return
                if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    okButton.clicked()
                    event.accepted = true
                }
            }
        }
    }
}
