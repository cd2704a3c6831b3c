<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>@default</name>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Usage:
        %1
or
        %1 &lt;action&gt; &lt;filename&gt;
where
    &lt;action&gt; specifies operation:
        1 - sign
        2 - verify
        3 - envelope
        4 - develope
    &lt;filename&gt; specifies file to be signed, verified, enveloped or developed
</source>
        <translation>Использование:
        %1
или
        %1 &lt;действие&gt; &lt;имя-файла&gt;
где
    &lt;действие&gt; задает операцию:
        1 - создание подписи
        2 - проверку подписи
        3 - шифрование
        4 - расшифрование
    &lt;имя-файла&gt; задает файл, который должен быть подписан, проверен, зашифрован или расшифрован</translation>
    </message>
    <message>
        <source>Operation ok</source>
        <translation>Операция завершилась успешно</translation>
    </message>
    <message>
        <source>No security toolkit found</source>
        <translation>Не найден security toolkit</translation>
    </message>
    <message>
        <source>Unknown wrapper format</source>
        <translation>Неверный формат данных</translation>
    </message>
    <message>
        <source>Input data length zero</source>
        <translation>Исходные данные не предоставлены</translation>
    </message>
    <message>
        <source>Insufficient main memory</source>
        <translation>Недостаточно памяти</translation>
    </message>
    <message>
        <source>There are signer errors</source>
        <translation>Ошибка создания/проверки подписи</translation>
    </message>
    <message>
        <source>No memory for result list</source>
        <translation>Недостаточно памяти</translation>
    </message>
    <message>
        <source>Private Address Book not found</source>
        <translation>Адресная книга не найдена</translation>
    </message>
    <message>
        <source>Invalid PAB password</source>
        <translation>Неверный пароль адресной книги</translation>
    </message>
    <message>
        <source>There are recipient errors</source>
        <translation>При расшифровке найдены ошибки</translation>
    </message>
    <message>
        <source>Unknown MD algorithm</source>
        <translation>Неизвестный алгоритм хэширования</translation>
    </message>
    <message>
        <source>Could not encode output</source>
        <translation>Ошибка кодирования</translation>
    </message>
    <message>
        <source>Could not decode input</source>
        <translation>Ошибка декодирования</translation>
    </message>
    <message>
        <source>Unknown security toolkit error</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Unknown symmetric encrytion algorithm</source>
        <translation>Неизвестный алгоритм симметричного шифрования</translation>
    </message>
    <message>
        <source>Unknown result</source>
        <translation>Неопределенный результат</translation>
    </message>
    <message>
        <source>Signature is valid</source>
        <translation>Подпись верна</translation>
    </message>
    <message>
        <source>Signatory not found</source>
        <translation>Нет доверия к создателю подписи</translation>
    </message>
    <message>
        <source>Security profile not found</source>
        <translation>Профиль не найден</translation>
    </message>
    <message>
        <source>Security profile not usable</source>
        <translation>Профиль непригоден для использования</translation>
    </message>
    <message>
        <source>Invalid password</source>
        <translation>Неверный пароль</translation>
    </message>
    <message>
        <source>Certificate not found</source>
        <translation>Сертификат не найден</translation>
    </message>
    <message>
        <source>Signature is invalid</source>
        <translation>Подпись неверна</translation>
    </message>
    <message>
        <source>Undefined result</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate expired</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Signature already enhanced</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OCSP service URL not specified</source>
        <translation>Не указан адрес службы OCSP</translation>
    </message>
    <message>
        <source>Invalid OCSP service URL</source>
        <translation>Неверный формат адреса службы OCSP</translation>
    </message>
    <message>
        <source>OCSP service unreachable</source>
        <translation>Ошибка связи с сервером OCSP</translation>
    </message>
    <message>
        <source>Bad OCSP response</source>
        <translation>Ошибка разбора ответа службы OCSP</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate revoked</source>
        <translation>Сертификат подписчика отозван</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate unknown</source>
        <translation>Сертификат подписчика неизвестен службе OCSP</translation>
    </message>
    <message>
        <source>Enhanced signature signer&apos;s certificate invalid</source>
        <translation>Сертификат подписчика усовершенствованной подписи недействителен</translation>
    </message>
    <message>
        <source>TSP service URL not specified</source>
        <translation>Не указан адрес службы штампов времени</translation>
    </message>
    <message>
        <source>Invalid TSP service URL</source>
        <translation>Неверный формат адреса службы штампов времени</translation>
    </message>
    <message>
        <source>TSP service unreachable</source>
        <translation>Ошибка связи с сервером штампов времени</translation>
    </message>
    <message>
        <source>Bad TSP response</source>
        <translation>Ошибка разбора ответа службы штампов времени</translation>
    </message>
    <message>
        <source>Invalid ES references and values</source>
        <translation>Отсутствуют или имеют неправильный формат атрибуты со ссылками и значениями доказательств подлинности</translation>
    </message>
    <message>
        <source>ES signer&apos;s certificate not found</source>
        <translation>Сертификат подписчика не найден</translation>
    </message>
    <message>
        <source>No valid signature timestamp found</source>
        <translation>В сообщении не найден действительный штамп времени на подпись</translation>
    </message>
    <message>
        <source>ES references and values don&apos;t match</source>
        <translation>Значения ссылок на доказательства подлинности и сами доказательства, вложенные в сообщение, не соответствуют друг другу</translation>
    </message>
    <message>
        <source>Failed to build certificate chain</source>
        <translation>Не удалось построить цепочку для сертификата подписчика</translation>
    </message>
    <message>
        <source>Signer&apos;s certificate revocation error</source>
        <translation>Ошибка проверки конечного сертификата на отзыв</translation>
    </message>
    <message>
        <source>Certificate chain revocation error</source>
        <translation>Ошибка проверки сертификата цепочки на отзыв</translation>
    </message>
    <message>
        <source>Cancelled by user</source>
        <translation>Отменено пользователем</translation>
    </message>
    <message>
        <source>Operation ok for recipient</source>
        <translation>Операция завершилась успешно</translation>
    </message>
    <message>
        <source>Unknown recipient</source>
        <translation>Получатель не найден</translation>
    </message>
    <message>
        <source>Encryption not possible for recipient/Decryption failed for recipient</source>
        <translation>Ошибка шифрования/расшифровки</translation>
    </message>
    <message>
        <source>Couldn&apos;t open file
</source>
        <translation>Не удалось открыть файл
</translation>
    </message>
    <message>
        <source>Couldn&apos;t write file
</source>
        <translation>Не удалось записать файл
</translation>
    </message>
    <message>
        <source>Failed to open file &apos;%1&apos; for reading</source>
        <translation>Ошибка открытия файла &apos;%1&apos; на чтение</translation>
    </message>
    <message>
        <source>Failed to parse file &apos;%1&apos;</source>
        <translation>Ошибка разбора файла &apos;%1&apos;</translation>
    </message>
    <message>
        <source>Please select file to save result</source>
        <translation>Пожалуйста, выберите файл для сохранения результатов</translation>
    </message>
    <message>
        <source>File &apos;%1&apos; already exists. Would you like to overwrite it?
Click &quot;Yes&quot; to overwrite,
or click &quot;No&quot; to select another file,
or click &quot;Cancel&quot; to cancel saving file.</source>
        <translation>Файл &apos;%1&apos; уже существует. Вы хотите перезаписать его?
Нажмите &quot;Да&quot;, чтобы перезаписать,
или нажмите &quot;Нет&quot;, чтобы выбрать другой файл,
или нажмите &quot;Отмена&quot;, чтобы не сохранять файл.</translation>
    </message>
    <message>
        <source>Output file &apos;%1&apos; is the input file</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>SignerInfo</name>
    <message>
        <source>Signature</source>
        <translation>Подпись</translation>
    </message>
    <message>
        <source>Proof of authenticity</source>
        <translation>Доказательства подлинности</translation>
    </message>
</context>
<context>
    <name>TimestampInfo</name>
    <message>
        <source>%1 sec</source>
        <translation>%1 сек</translation>
    </message>
    <message>
        <source>%1 msec</source>
        <translation>%1 мсек</translation>
    </message>
    <message>
        <source>%1 mcsec</source>
        <translation>%1 мксек</translation>
    </message>
</context>
</TS>
