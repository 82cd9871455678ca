"""Parses Prometheus text with the reference client library and prints every sample as
"name{k="v",...} value", labels sorted by name, values in repr form."""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    text = open(sys.argv[1]).read()
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            labels = ",".join('%s="%s"' % (k, s.labels[k]) for k in sorted(s.labels))
            print("%s{%s} %r" % (s.name, labels, float(s.value)))


if __name__ == "__main__":
    main()
