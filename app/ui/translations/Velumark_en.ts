<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>@default</name>
    <message>
        <source>Failed to parse file &apos;%1&apos; as profile</source>
        <translation>Failed to parse file &apos;%1&apos; as personal certificate</translation>
    </message>
    <message>
        <source>Please select your profile file</source>
        <translation>Please select your personal certificate file</translation>
    </message>
    <message>
        <source>Please type your profile password</source>
        <translation>Please type your personal certificate password</translation>
    </message>
    <message>
        <source>Profile files (*.p12)
All files (*.*)</source>
        <translation>Personal certificate files (*.p12)
All files (*.*)</translation>
    </message>
    <message>
        <source>Profile password</source>
        <translation>Personal certificate password</translation>
    </message>
    <message>
        <source>Security profile not found</source>
        <translation>Personal certificate not found</translation>
    </message>
    <message>
        <source>Security profile not usable</source>
        <translation>Personal certificate not usable</translation>
    </message>
</context>
<context>
    <name>MainForm</name>
    <message>
        <source>Enter your profile password:</source>
        <translation>Enter your personal certificate password:</translation>
    </message>
    <message>
        <source>Failed to decrypt profile, probably password is wrong</source>
        <translation>Failed to decrypt private key, probably password is wrong</translation>
    </message>
    <message>
        <source>Profile and/or address book not specified.
Please specify profile and address book on page &apos;%1&apos;</source>
        <translation>Personal certificate and/or address book not specified.
Please specify personal certificate and address book on page &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Profile file:</source>
        <translation>Personal certificate file:</translation>
    </message>
    <message>
        <source>Profile password</source>
        <translation>Personal certificate password</translation>
    </message>
</context>
</TS>
