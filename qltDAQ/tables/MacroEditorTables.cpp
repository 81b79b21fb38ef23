// Tables of the host application's macro editor: command categories, one help page per
// category plus the editor's overview (index 15), colour names, monitor kinds, assignment
// operators, comparison signs and stimulator commands. Each help page is one line of HTML.
#include "tables/SharedTables.h"
#include "tables/HostTables.h"

namespace qlt::tables {

// Fifteen category names, read row by row in index order: General is 0, Wait 1, Stimulator 2, and
// so on to Gas Switcher at 14. MacroCategoryHelpPages uses the same indexes. A new category, or a
// change of order, must therefore be made in both arrays at once, with its help page placed before
// the editor overview, which sits one past the last category. The declared size is fixed: a
// missing entry leaves an empty wxString at the end instead of failing to compile, while one entry
// too many does not compile.
const wxString MacroCommandCategories[15] = {
    Translated("General"),     Translated("Wait"),          Translated("Stimulator"),
    Translated("Digital Outputs"), Translated("Text"),      Translated("Color"),
    Translated("Image & Media"), Translated("SpreadSheet"), Translated("Loop"),
    Translated("Parameter"),   Translated("Message"),       Translated("Conditional"),
    Translated("Application"), Translated("Keyboard"),      Translated("Gas Switcher")};

// Page k is the help text of MacroCommandCategories[k] for k from 0 to 14. Index 15 has no
// matching category and describes the editor as a whole, so an index taken from the category array
// stays below 15 and never reaches it. Each page is a run of adjacent string literals, which the
// compiler joins into one literal. Quotes inside a page are written as \" and indentation uses
// &nbsp; entities, since HTML folds plain blanks. The colour lists in pages 4 and 5 name the same
// eight colours, in the same order, as the first eight MacroColourNames.
const wxString MacroCategoryHelpPages[16] = {
    // 0: General
    Translated(
        "<html><body><ul>"
        "<li><b>Start Recording</b> starts recording into the current file.</li>"
        "<li><b>Stop Recording</b> stops the recording.</li>"
        "<li><b>Save File</b> saves the current file. The file name can be given; when a macro "
        "saves several files, the file name is incremented or has a parameter value appended, the "
        "value being set with the Parameter command.</li>"
        "<li><b>New File</b> closes the current file and starts a new one.</li>"
        "<li><b>Open File</b> opens a file from the file directory.</li>"
        "<li><b>File Directory</b> sets the folder in which files are saved and opened.</li>"
        "<li><b>Resume Previously Running Macro</b> a macro interrupted and paused by another macro "
        "keeps its state; the interrupting macro resumes it with this command. For example, a "
        "macro fires the stimulator when the user clicks a button and then resumes whatever macro "
        "was running.</li>"
        "<li><b>Mark Record</b> places a mark in the recording.</li>"
        "</ul></body></html>"),
    // 1: Wait
    Translated(
        "<html><body>The wait command pauses the macro for a time given in the format "
        "<b>HH:MM:SS.msec</b>.<ul>"
        "<li><b>Wait for</b> waits for the time given.</li>"
        "<li><b>Wait between</b> Used to get a random wait time between 2 time values.</li>"
        "<li><b>Wait for Event</b> waits for a preset event chosen by its number; the events are "
        "defined in the Events page of the preferences dialog.</li>"
        "<li><b>Wait until Parameter N equals</b> waits until the parameter chosen reaches the "
        "value given.</li>"
        "<li><b>Wait until Recording</b> waits until a recording is running.</li>\t"
        "</ul></body></html>"),
    // 2: Stimulator
    Translated(
        "<html><body>Choose the stimulator, then the stimulator parameter to change.<br>"
        "A complete stimulator setting can also be loaded from a file.<br>"
        "The parameter can be set to a value, or incremented or decremented by a value."
        "</body></html>"),
    // 3: Digital Outputs
    Translated(
        "<html><body>Macros can turn the digital outputs on and off.<br>"
        "Each digital line is controlled independently.<br>"
        "Choose first the outputs to turn on, then those to turn off.</body></html>"),
    // 4: Text
    Translated(
        "<html><body>The Text command is part of the \"Experiment builder\" and shows a text to "
        "the user.<br>"
        "In the custom mode a dialog sets the text, its font, font size, color and angle, and the "
        "background color.<br>"
        "A spreadsheet can supply several texts, in six columns:<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;1 the text<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;2 the font size (example 12)<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;3 the font weight (normal, bold, italic or bold italic)<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;4 the angle of the text in degrees (example 45)<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;5 the color of the text<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;6 the background color<br>"
        "Colors of columns 5 and 6, for example:<br>"
        "&nbsp;&nbsp;&nbsp;&nbsp;black, blue, cyan, green, yellow, light grey, red, white<br>"
        "<br></body></html>"),
    // 5: Color
    Translated(
        "<html><body>Ondagraph can be programmed to display a window with a solid color.<br>"
        "The colors available are <b>Black, Blue, Cyan, Green, Yellow, Light Grey, Red, White</b>."
        "<br>The color can also come from the spreadsheet; then give the column that holds it."
        "</body></html>"),
    // 6: Image & Media
    Translated(
        "<html><body>Ondagraph can display images and other media.<br>"
        "Ondagraph shows the files that were imported into the macro editor.<br>"
        "Import images and media first with the \"Import Media\" button; the \"Delete Media\" "
        "button removes imported files.<br>"
        "The imported files are then offered in the command's setup.<br><br>"
        "<b>Wildcard</b> chooses the files whose names match a pattern:<br>"
        "&nbsp;&nbsp;'?' Matches any single character.<br>"
        "&nbsp;&nbsp;'*' Matches any sequence of characters (including the empty sequence).<br>"
        "<b>Spreadsheet</b> chooses the sheet column that holds the image or media.<br>"
        "<b>Imagename</b> chooses one of the imported files from a drop-down list.<br>"
        "</body></html>"),
    // 7: SpreadSheet
    Translated(
        "<html><body>A spreadsheet automates the choice of images, videos, texts and colors.<br>"
        "Import sheets with the \"Import Sheet\" button and remove them with the \"Delete Sheet\" "
        "button.<br><br>"
        "<b>Choose Sheet</b> selects the sheet to use.<br>"
        "<b>Row Number</b> moves to the row given.<br>"
        "<b>Next Row</b> moves to the next row.<br>"
        "<b>Next Random Row can Repeat</b> moves to a random row; a row number may come again.<br>"
        "<b>Next Random Row no Repeat</b> moves to a random row; no row number comes again.<br>"
        "<b>Place Mark from column</b> places a mark whose text comes from the selected column.<br>"
        "<br><br></body></html>"),
    // 8: Loop
    Translated(
        "<html><body>The commands between \"Begin Loop\" and \"End Loop\" are repeated.<br>"
        "\"Begin Loop\" sets the number of repetitions.<br>"
        "Loops let a macro run the same sequence many times.</body></html>"),
    // 9: Parameter
    Translated(
        "<html><body>There are 4 parameters that can be used by the Macros.<br>"
        "Other commands use them: saving a file appends the parameter value to the file name.<br>"
        "A parameter can be set to a value, incremented or decremented.</body></html>"),
    // 10: Message
    Translated(
        "<html><body>The Message command shows a text or HTML message.<br>"
        "With the option \"Wait until message is closed\" the macro pauses until the message "
        "dialog is closed.</body></html>"),
    // 11: Conditional
    Translated(
        "<html><body>Conditional Macros:<br>"
        "If some parameter meets some condition, perform the macro operations until ENDIF"
        "</body></html>"),
    // 12: Application
    Translated("<html><body>Launch Application:<br>Open an application or a URL.</body></html>"),
    // 13: Keyboard
    Translated(
        "<html><body>Simulate Keyboard Input:<br>"
        "The text entered is simulated as coming from the keyboard.</body></html>"),
    // 14: Gas Switcher
    Translated(
        "<html><body>Gas Switcher Port Control:<br>"
        "Choose the ports to turn on or off.</body></html>"),
    // 15: the editor as a whole
    Translated(
        "<html><body>Create a new macro with the \"New\" button.<br>"
        "Choose a macro to edit from the drop-down list.<br>"
        "The following Operations are available.<ul>"
        "<li>General</li><li>Wait </li><li>Stimulator</li><li>Digital Outputs</li>"
        "<li>Display Text</li><li>Display Color</li><li>Display Image and other Media</li>"
        "<li>Use a Spreadsheet to customize and&ldquo;program&rdquo; displayed text, color, or "
        "images</li>"
        "<li>Loop</li><li>Variable</li></ul>"
        "Add an operation to the current macro by choosing it in the operation drop-down<br>"
        "and clicking the \"Add Operation to Macro\" button.</body></html>")};

// Nine choices for the Color command. Indexes 0 to 7 are the eight colours the help pages list,
// read row by row from Black at 0 to White at 7. Index 8, Spreadsheet, is the choice help page 5
// describes, where the colour is taken from a sheet column instead of being fixed.
const wxString MacroColourNames[9] = {
    Translated("Black"),      Translated("Blue"), Translated("Cyan"),  Translated("Green "),
    Translated("Yellow"),     Translated("Light Grey"), Translated("Red"), Translated("White"),
    Translated("Spreadsheet")};

// Two monitor kinds: Monitor at index 0 and VX-SKEV at index 1, so a stored choice must be 0 or 1
// to fall inside the array.
const wxString MacroMonitorTypes[2] = {Translated("Monitor"), Translated("VX-SKEV")};

// The three ways the help pages say a parameter is changed: set to a value, incremented by it, or
// decremented by it. Index 0 is equals, 1 is inc by and 2 is dec by. A step then reads as, for
// example, "equals 5", "inc by 2" or "dec by 2".
const wxString MacroAssignmentOperators[3] = {Translated("equals"), Translated("inc by"),
                                              Translated("dec by")};

// Comparison signs in index order: 0 is equal, 1 greater than, 2 less than, so a stored index 1
// means '>'. Only these three are listed; there is no sign for greater-or-equal or not-equal.
const wxString MacroComparisonSigns[3] = {Translated("="), Translated(">"), Translated("<")};

// Eighteen entries laid out two per line and read row by row: Fire is 0, Off 1 and Load from File
// 2, then fifteen stimulator parameters from Pulse Amplitude at 3 to Repeat Count at 17. Load from
// File is the complete setting help page 2 mentions. The fifteen parameters are the values that
// page says can be set, incremented or decremented, matching the three MacroAssignmentOperators.
const wxString MacroStimulatorCommands[18] = {
    Translated("Fire"),              Translated("Off"),
    Translated("Load from File"),    Translated("Pulse Amplitude"),
    Translated("Start Amplitude"),   Translated("Stop Amplitude"),
    Translated("Holding Potential"), Translated("Off Amplitude"),
    Translated("Number of Steps"),   Translated("Number of Pulses"),
    Translated("Step width"),        Translated("Pulse Width"),
    Translated("Pulse Frequency"),   Translated("Interstep Width"),
    Translated("S1S2 period"),       Translated("S2S3 period"),
    Translated("Repeat Delay"),      Translated("Repeat Count")};

}  // namespace qlt::tables
