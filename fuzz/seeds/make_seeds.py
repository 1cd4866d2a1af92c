#!/usr/bin/env python3
"""Writes the first inputs of every fuzz target into fuzz/corpus/<target>/, taken from the tests'
own inputs. Run once to start a corpus (scripts/fuzz.sh then grows it); existing files stay."""
import hashlib, io, os, struct, subprocess, tarfile, gzip, tempfile

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'corpus')

def put(target, data):
    if isinstance(data, str):
        data = data.encode('utf-8', 'surrogateescape')
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    name = 'seed-' + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)

# RESP3: a control byte (limits, cut), then the wire.
for control in (b'\x05', b'\x85'):
    for wire in ['*2\r\n$3\r\nfoo\r\n:1\r\n', '%2\r\n+server\r\n$5\r\nredis\r\n+proto\r\n:3\r\n',
                 '>2\r\n$10\r\ninvalidate\r\n*1\r\n$10\r\nWEIGHT_EMA\r\n', '|1\r\n+key\r\n+value\r\n+ok\r\n',
                 '$?\r\n;3\r\nabc\r\n;0\r\n', '*?\r\n:1\r\n,1.5\r\n.\r\n', '=8\r\ntxt:abcd\r\n', '(123\r\n',
                 '#t\r\n', '_\r\n', '!3\r\nerr\r\n', '~2\r\n:1\r\n#f\r\n', '-LOADING busy\r\n', '$-1\r\n',
                 '*-1\r\n', ',inf\r\n', '*3\r\n$1\r\nA\r\n_\r\n$12\r\n{"name":"c"}\r\n']:
        put('resp3', control + wire.encode())

# JSON: two bytes choose the parameter (catalogue order), then the text.
catalogue = []
with open(os.path.join(root, '..', '..', 'vardel_shared', 'parameter_store', 'catalogue.def')) as f:
    for line in f:
        if line.startswith('VARDEL_PARAMETER('):
            name, typ = [p.strip() for p in line[len('VARDEL_PARAMETER('):].split(',')[:2]]
            catalogue.append((name, typ))
def sel(name):
    i = [n for n, _ in catalogue].index(name)
    return struct.pack('>H', i)
samples = {
    'ACTIVE_CROP': ['{"name":"c","density":1e39,"temperature":0,"moisture":0,"moisture_id":0}',
                    '{"name":"Wheat","density":60,"temperature":12.5,"moisture":14.1,"moisture_id":3}',
                    '["id","Barley",48,10,13,7]'],
    'ACTIVE_FIELD': ['{"name":"f","area":1,"accumulated_weight":0,"accumulated_volume":0,"geofence":'
                     '{"type":"Polygon","coordinates":[[[0,40],[10,40],[10,50],[0,50],[0,40]]]}}'],
    'ACTIVE_TRUCK': ['{"id":"t1","name":"Red truck","weight_capacity":30000,"volume_capacity":1000.5,'
                     '"weight_accumulated":0,"volume_accumulated":0.25,"weight_alarm_1":25000,"weight_alarm_2":null,'
                     '"parent_id":"p1","active_truckload_id":"x","compartments":[],"created_at":null}'],
}
for name, texts in samples.items():
    if name in [n for n, _ in catalogue]:
        for t in texts:
            put('json', sel(name) + t.encode())
for i, (name, typ) in enumerate(catalogue):
    value = {'float': '1.5', 'bool': 'true', 'std::string': '"text"', 'std::int32_t': '-7', 'std::uint32_t': '7',
             'std::vector<float>': '[1.5,null,-2]', 'std::vector<bool>': '[true,false]',
             'std::vector<std::string>': '["a","b"]', 'std::vector<std::int32_t>': '[1,-2]'}.get(typ)
    if value is None:
        value = '"Unknown"' if typ.startswith('utils::') else 'null'
    if i % 7 == 0 or typ not in ('float', 'bool'):
        put('json', struct.pack('>H', i) + value.encode())

# CSV: control byte (reader, cut), then the file.
unload = ('Date [UTC],Time [UTC],Uptime [ms],Total cart weight,Unload State,Smart Filter Confidence [%],'
          'Smart Filter Weight [kg]\n2024-05-01,7:05:03,1,1.0,2,25,1\n')
unload2 = ('Extra,Smart Filter Weight [kg],Smart Filter Confidence [%],Unload State,Total cart weight,'
           'Uptime [ms],Time [UTC],Date [UTC]\r\n"a,b",1000,45,4,1000.5,340282366920938463463374607431768211455,'
           '7:05:03,2024-05-01\r\nx,-3,5,13,"-2.5e1",+12,07:05:03.5,"2024-05-01"\r\n')
detection = ('timestamp,filter_confidence,unfiltered_weight,filtered_weight,lower_threshold,upper_threshold,'
             'start_high_sample,end_low_sample,start_low_sample,end_high_sample,filter_rate,delta,'
             'weight_detection_state,weight_processor_state\n'
             '2024-05-01T07:05:03.25,16,1,2,3,4,5,6,7,8,9,-10,Unloading,SmartFilterConfigured\n')
smart = 'rate,confidence,top_envelope,bottom_envelope,filtered_weight,unfiltered_weight\n0.5,0.45,12,-3,100.25,101\n'
jsonl = ('{"timestamp":"2024-05-01T07:05:03.5+02:00","weight_cart":900,"weight_ema":899.5,"smart_filter_weight":898.25,'
         '"smart_filter_confidence":44.9,"weight_fsm_state":"SmartFilterConfigured","other":[1,2]}\n')
put('csv', b'\x10' + unload.encode()); put('csv', b'\x24' + unload2.encode())
put('csv', b'\x11' + smart.encode()); put('csv', b'\x32' + detection.encode()); put('csv', b'\x03' + jsonl.encode())

# Codec: control < 0x80 and a second byte choose a message of the table; then the data bytes.
for i in range(0, 120, 3):
    put('codec', struct.pack('>H', i) + bytes((i * 37 + k * 11) & 0xFF for k in range(8)))
put('codec', b'\x80\x00\x00\x01\x23' + b'\x01\x02')
put('codec', b'\xc0\x18\xff\x00\x00' + bytes(8))

# SPI: answers of the fake device (see spi_fuzz.cpp for the control byte).
handshake = b''
for k in range(12):
    handshake += b'\x03' + bytes([k % 3, k + 1]) + b'\x01\x00\x01'
put('spi', handshake)
frames = handshake + b''.join(b'\x05' + bytes(range(40)) + b'\x07' + b'\x01\x00\x02' for _ in range(6))
put('spi', frames)
put('spi', bytes(range(256)))
put('spi', b'\x06\xfc\xfd\xfe' + bytes(140))
put('spi', b'\x00' + b'\xea' * 8 + b'\x07' * 10)

# Log filter (odd control) and configuration (even control).
for t in ['a=debug\nb=trace\n', '# only a comment', 'a=debug  # note\n\nb=warn', 'info,mcu_comm::spi=trace,x',
          'a=loud\n>can=trace\n', 'T' * 1030 + '=warn\n']:
    put('log_config', b'\x01' + t.encode())
for t in ['log_folder=/tmp/x\nextra_logs=can, gps,\nservice_log_mode=true\nspi_speed_hz=+4000\n',
          'small=300\noffset=-2147483649\nratio=1e400\ngain=nan\nports=1,2,70000\nlimit=\n',
          'redis_url=redis://localhost:6380/2\nservice_log_mode=1\nlimit=42\n']:
    put('log_config', b'\x00' + t.encode())

# GeoJSON: two f64 (bytes, big-endian) for latitude and longitude, then the text.
pt = struct.pack('>dd', 45.0, 5.0)
for t in ['{"type":"Polygon","coordinates":[[[0,40],[10,40],[10,50],[0,50],[0,40]]]}',
          '{"type":"Polygon","coordinates":[[[0,40],[0,50],[10,50],[10,40],[0,40]],[[4,44],[4,46],[6,46],[6,44],[4,44]]]}',
          '{"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"x"},"geometry":'
          '{"type":"MultiPolygon","coordinates":[[[[100,0],[101,0],[101,1],[100,1],[100,0]]]]}}]}',
          '{"type":"GeometryCollection","geometries":[{"type":"LineString","coordinates":[[0,0],[10,0]]},'
          '{"type":"Point","coordinates":[5,45,120]}]}',
          '{"type":"FeatureCollection","features":[]}', '{"type":"Feature","properties":{},"geometry":null}']:
    put('geojson', pt + t.encode())

# Certificates: PEM files (even control) and bundles (odd control), made with the openssl tool.
with tempfile.TemporaryDirectory() as d:
    def run(*args):
        subprocess.run(args, cwd=d, check=True, capture_output=True)
    run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
        '-keyout', 'privkey.pem', '-out', 'bundle.cert', '-days', '30', '-subj', '/CN=cart.example',
        '-addext', 'subjectAltName=DNS:cart.example,DNS:alt.example,IP:127.0.0.1')
    pem = open(os.path.join(d, 'bundle.cert'), 'rb').read()
    key = open(os.path.join(d, 'privkey.pem'), 'rb').read()
    put('cert', b'\x00' + pem)
    put('cert', b'\x00' + pem + pem)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w:gz', format=tarfile.USTAR_FORMAT) as tar:
        for name, data in (('privkey.pem', key), ('bundle.cert', pem), ('dir/bundle.cert', b'x')):
            info = tarfile.TarInfo(name); info.size = len(data); info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    put('cert', b'\x01' + buf.getvalue())
    put('cert', b'\x01' + gzip.compress(b'not a tar file', mtime=0))

# hostwarden's multipart reader: a control byte (cuts), the Content-Type line, then the body.
for ct, body in [
        ('multipart/form-data; boundary=BOUND',
         '--BOUND\r\nContent-Disposition: form-data; name="file0"; filename="u.tar.xz"\r\n'
         'Content-Type: application/octet-stream\r\n\r\nARCHIVE\r\n--BOUND--\r\n'),
        ('multipart/form-data; boundary="q b"', 'preamble\r\n--q b\r\nContent-Disposition: form-data; name=a\r\n\r\n'
         '1\r\n--q b \r\n\r\n2\r\n--q b--'),
        ('Multipart/Form-Data; charset=x; boundary=z', '--z\r\n\r\n\r\n--z\r\nX: y\r\n\r\n\r\n--z\r\n\r\n'),
        ('multipart/form-data; boundary=B', '--B\r\nbad header\r\n\r\nx\r\n--B--'),
        ('text/plain', '--B\r\n\r\n--B--')]:
    for control in (b'\x00', b'\x07'):
        put('hostwarden_multipart', control + ct.encode() + b'\n' + body.encode())

# The update archive's metadata scan: a control byte (0: the bytes are the xz file itself; else a
# tar stream compressed by the target), then the bytes.
import lzma
def tar_of(members, fmt=tarfile.USTAR_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode='w', format=fmt) as tar:
        for name, data in members:
            info = tarfile.TarInfo(name); info.mtime = 0
            if data is None:
                info.type = tarfile.DIRTYPE; tar.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE if data[0] == 'sym' else tarfile.LNKTYPE; info.linkname = data[1]
                tar.addfile(info)
            else:
                info.size = len(data); tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()
info = b'{"version":"2.0.0","product":"cart","hash":"' + b'0' * 64 + b'","unhashed":["info.json","a/b"]}'
archives = [
    [('info.json', info), ('update_start.sh', b'exit 0\n'), ('update_stop.sh', b'exit 0\n')],
    [('./', None), ('./product.txt', b'cart'), ('./version.txt', b'1.2.3\n'), ('./hash.txt', b'ab' * 32)],
    [('version.txt', b'1'), ('big', b'x' * 1001), ('info.json', info)],
    [('d/', None)] + [('f%d' % i, b'') for i in range(10)] + [('info.json', info)],
    [('sub/info.json', b'{"version":"1","product":"p","hash":"h","version":"2"}')],
    [('l', ('sym', '/usr/bin/python3')), ('h', ('lnk', '/l')), ('product.txt', b'p')],
]
for members in archives:
    t = tar_of(members)
    put('hostwarden_metadata', b'\x01' + t)
    put('hostwarden_metadata', b'\x00' + lzma.compress(t, format=lzma.FORMAT_XZ, preset=0))
put('hostwarden_metadata', b'\x02' + tar_of(archives[0], tarfile.PAX_FORMAT))
put('hostwarden_metadata', b'\x03' + tar_of(archives[1], tarfile.GNU_FORMAT))
